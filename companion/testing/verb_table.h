// One table of cases for the companion's verbs, run against every store: the memory store
// here, the file store on Linux, the system's filter configuration where a fake stands for it.
#pragma once

#include <gtest/gtest.h>

#include <functional>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "companion/block_list_store.h"
#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"

namespace tey::testing {

// A store that keeps its dictionary in memory, and can be told to fail its saves.
class MemoryStore final : public BlockListStore {
 public:
  std::string name() const override { return "memory"; }
  Expected<PlistDictionary> read() const override { return vendor; }
  Expected<void> edit(const VendorEdit& change) override {
    PlistDictionary copy = vendor;
    if (auto why = change(copy)) return Failure{*why, 0};
    if (failSaves) return Failure{"the save was refused", 0};
    vendor = std::move(copy);
    return {};
  }
  std::map<std::string, WallTime> managed() const override { return policy; }
  PlistDictionary vendor;
  std::map<std::string, WallTime> policy;
  bool failSaves = false;
};

inline constexpr double kTableNow = 1'800'000'000;

struct VerbCase {
  const char* name;
  PlistDictionary before;  // the vendor configuration in the store
  std::vector<std::string> args;
  int status;
  std::string out;  // a part of the answer; "" to skip
  // The blocked entries afterwards, soonest first; nothing to say the store is unchanged.
  std::optional<std::vector<std::pair<std::string, double>>> after;
};

PlistDictionary vendorWith(std::vector<std::pair<std::string, PlistValue>> blocked,
                           bool withNote = true);
std::vector<VerbCase> verbTable();

// Loads each case into a fresh store from make, runs the verb and checks the answer and what
// the store holds afterwards.
void runVerbTable(
    const std::function<std::unique_ptr<BlockListStore>(const PlistDictionary&)>& make);

// What a verb answered.
struct VerbAnswer {
  int status = 0;
  std::string out;
  std::string err;
};
VerbAnswer runVerb(BlockListStore& store, const std::vector<std::string>& args, double now);

}  // namespace tey::testing
