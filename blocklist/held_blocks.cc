#include "blocklist/held_blocks.h"

#include <algorithm>
#include <cmath>
#include <nlohmann/json.hpp>

namespace tey {

std::string heldKey(std::optional<std::uint32_t> user, std::string_view id) {
  if (!user) return std::string(id);
  return std::to_string(*user) + '\x1f' + std::string(id);
}

std::pair<std::optional<std::uint32_t>, std::string_view> splitHeldKey(std::string_view key) {
  const auto mark = key.find('\x1f');
  if (mark == std::string_view::npos) return {std::nullopt, key};
  return {userOfKey(key.substr(0, mark)), key.substr(mark + 1)};
}

ExpiryMap everyBlockByKey(const FilterBlockList& list) {
  ExpiryMap all = *list.expiry();
  for (const auto& [uid, blocks] : list.users()) {
    for (const auto& [id, end] : blocks) all.insert_or_assign(heldKey(uid, id), end);
  }
  return all;
}
namespace {

constexpr double kDriftSeconds = 1.0;

double seconds(RealTime t) { return std::chrono::duration<double>(t).count(); }

}  // namespace

ExpiryMap HeldBlocks::hold(const ExpiryMap& listed, WallTime wallNow, RealTime realNow) {
  const double now = secondsSince1970(wallNow);
  changes_ += std::erase_if(taken_, [&](const auto& entry) {
    const auto found = listed.find(entry.first);
    return found == listed.end() || found->second != entry.second.end;
  });
  ExpiryMap held;
  held.reserve(listed.size());
  for (const auto& [id, end] : listed) {
    auto found = taken_.find(id);
    if (found == taken_.end()) {
      // An end already past is nothing to hold.
      found = taken_.emplace(id, Taken{end, realNow, std::max(0.0, end - now)}).first;
      ++changes_;
    }
    const Taken& taken = found->second;
    const double realEnd = now + taken.left - seconds(realNow - taken.takenAt);
    // Once its real time has run, the listed end (passed by then) is the end.
    held.emplace(id, realEnd > end + kDriftSeconds && realEnd > now ? realEnd : end);
  }
  return held;
}

void HeldBlocks::lock(const ExpiryMap& locks) {
  // Only the blocks locked before and those locked now are visited: most blocks have no lock.
  for (const auto& id : locked_) {
    const auto taken = taken_.find(id);
    if (taken == taken_.end() || taken->second.lockedUntil == 0 || locks.contains(id)) continue;
    taken->second.lockedUntil = 0;
    ++changes_;
  }
  locked_.clear();
  for (const auto& [id, until] : locks) {
    const auto taken = taken_.find(id);
    if (taken == taken_.end()) continue;
    locked_.push_back(id);
    if (taken->second.lockedUntil == until) continue;
    taken->second.lockedUntil = until;
    ++changes_;
  }
}

std::optional<double> HeldBlocks::heldPast(std::string_view id, WallTime wallNow,
                                           RealTime realNow) const {
  const auto found = taken_.find(std::string(id));
  if (found == taken_.end()) return std::nullopt;
  const Taken& taken = found->second;
  const double realEnd = secondsSince1970(wallNow) + taken.left - seconds(realNow - taken.takenAt);
  if (realEnd <= taken.end + kDriftSeconds || realEnd <= secondsSince1970(wallNow)) {
    return std::nullopt;
  }
  return realEnd - taken.end;
}

std::string HeldBlocks::save(RealTime realNow, std::string_view bootId) const {
  // Written a block at a time, as one document: a document object of every block first would
  // cost several times the list itself.
  std::string text = nlohmann::ordered_json{{"boot", bootId}}.dump();
  text.pop_back();
  text += ",\"blocks\":[";
  bool first = true;
  for (const auto& [id, taken] : taken_) {
    if (!first) text += ',';
    first = false;
    auto block = nlohmann::ordered_json{{"id", id},
                                        {"end", taken.end},
                                        {"left", taken.left},
                                        {"takenAt", taken.takenAt.count()},
                                        {"ran", seconds(realNow - taken.takenAt)}};
    if (taken.lockedUntil > 0) block["locked"] = taken.lockedUntil;
    text += block.dump();
  }
  return text + "]}\n";
}

HeldBlocks HeldBlocks::load(std::string_view text, RealTime realNow, std::string_view bootId) {
  return parse(text, realNow, bootId).value_or(HeldBlocks{});
}

std::optional<HeldBlocks> HeldBlocks::parse(std::string_view text, RealTime realNow,
                                            std::string_view bootId) {
  struct Read {
    std::string id;
    Taken taken;
    double ran = 0;
  };
  std::vector<Read> blocks;
  // Each block is taken as the parser finishes it and dropped from the document, which so never
  // holds more than one; they count only if the whole text parses.
  const auto each = [&](int depth, nlohmann::json::parse_event_t event, nlohmann::json& block) {
    if (event != nlohmann::json::parse_event_t::object_end || depth != 2) return true;
    if (!block.is_object() || !block["id"].is_string() || !block["end"].is_number() ||
        !block["left"].is_number() || !block["takenAt"].is_number_integer() ||
        !block["ran"].is_number()) {
      return false;
    }
    Read read{block["id"].get<std::string>(),
              Taken{block["end"].get<double>(), RealTime(block["takenAt"].get<std::int64_t>()),
                    block["left"].get<double>()},
              block["ran"].get<double>()};
    // A state written before locks were kept has none; an unusable lock costs the lock alone.
    if (const auto lock = block.find("locked"); lock != block.end() && lock->is_number()) {
      const double until = lock->get<double>();
      if (std::isfinite(until) && until > 0) read.taken.lockedUntil = until;
    }
    if (!std::isfinite(read.taken.end) || !std::isfinite(read.taken.left) ||
        !std::isfinite(read.ran) || read.taken.left < 0 || read.ran < 0) {
      return false;
    }
    blocks.push_back(std::move(read));
    return false;
  };
  HeldBlocks state;
  const auto json = nlohmann::json::parse(text, each, /*allow_exceptions=*/false);
  if (!json.is_object() || !json.contains("blocks") || !json["blocks"].is_array()) {
    return std::nullopt;
  }
  const bool sameBoot = json.value("boot", std::string()) == bootId;
  state.taken_.reserve(blocks.size());
  for (auto& [id, taken, ran] : blocks) {
    // After a reboot the real clock starts again: count on from what had run by the last save.
    if (!sameBoot || taken.takenAt > realNow) {
      taken.takenAt =
          realNow - std::chrono::duration_cast<RealTime>(std::chrono::duration<double>(ran));
    }
    if (taken.lockedUntil > 0) state.locked_.push_back(id);
    state.taken_.insert_or_assign(std::move(id), taken);
  }
  return state;
}

}  // namespace tey
