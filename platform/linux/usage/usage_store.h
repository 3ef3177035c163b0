// The ledger's file: one SQLite database in the filter's state folder, in WAL mode, each
// batch one transaction, so a crash loses only what had not been written yet. Its schema
// carries a version that each release moves on through the steps of a migration. A damaged
// file is set aside beside itself, said, and a fresh one started: the filter never fails to
// start for want of its usage.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/failure.h"
#include "usage/usage_ledger.h"
#include "usage/usage_report.h"

struct sqlite3;

namespace tey {

// Not thread-safe: one owner at a time.
class UsageStore {
 public:
  // The schema this build writes.
  static constexpr int kSchemaVersion = 1;
  using Say = std::function<void(const std::string&)>;

  // Opens the file, making it (and starting afresh in place of a damaged one, or of one a
  // newer release wrote, which is kept aside as such); the failure only when no file can be
  // had at all. say: each thing a person should know, once.
  static std::variant<std::unique_ptr<UsageStore>, Failure> open(const std::string& path, Say say);
  ~UsageStore();
  UsageStore(const UsageStore&) = delete;
  UsageStore& operator=(const UsageStore&) = delete;

  // Adds the batch's figures to the days' in one transaction. A file found damaged meanwhile
  // is set aside and the batch written to a fresh one.
  std::optional<Failure> add(const UsageBatch& batch);
  // Forgets the days before first; how many rows went.
  std::variant<std::uint64_t, Failure> forgetBefore(LocalDay first);
  // The query's figures, summed by application and user, most network time first.
  std::variant<std::vector<UsageRow>, Failure> rows(const UsageQuery& query);
  // Where the file is; and where its damaged predecessors were set aside this run.
  const std::string& path() const { return path_; }
  const std::vector<std::string>& setAside() const { return setAside_; }

 private:
  UsageStore(std::string path, Say say) : path_(std::move(path)), say_(std::move(say)) {}
  // Opens the file and brings its schema to this build's; nothing when done.
  std::optional<Failure> openFile();
  // Closes the file and moves it (and its journal) aside as why ("damaged"), then opens a fresh
  // one.
  std::optional<Failure> startAfresh(const std::string& why, const std::string& reason);
  std::optional<Failure> migrate();
  void close();

  std::string path_;
  Say say_;
  sqlite3* db_ = nullptr;
  std::vector<std::string> setAside_;
};

}  // namespace tey
