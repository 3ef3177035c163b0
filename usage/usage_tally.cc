/*
 * Gathers one thread's decisions in a private batch and moves it whole to the shared inbox when
 * second() is called or the tally is destroyed. Until then takeAll() sees none of it.
 */
#include "usage/usage_tally.h"

#include <iterator>
#include <utility>

namespace tey {

void UsageInbox::put(TallyBatch&& batch) {
  batch_.with([&](TallyBatch& held) {
    // An empty inbox takes the batch over as it is; otherwise its elements are moved in behind
    // those of earlier batches.
    if (held.events.empty() && held.sockets.empty()) {
      held = std::move(batch);
      return;
    }
    held.events.insert(held.events.end(), std::make_move_iterator(batch.events.begin()),
                       std::make_move_iterator(batch.events.end()));
    held.sockets.insert(held.sockets.end(), std::make_move_iterator(batch.sockets.begin()),
                        std::make_move_iterator(batch.sockets.end()));
  });
}

TallyBatch UsageInbox::takeAll() {
  return batch_.with([](TallyBatch& held) { return std::exchange(held, {}); });
}

void UsageTally::count(UsageEventKind kind, const std::string& app, std::uint32_t uid,
                       std::uint64_t count) {
  // A run of one application's (a flood of refused connects, say) is one event: no copy of
  // its ID each time.
  if (!batch_.events.empty()) {
    auto& last = batch_.events.back();
    // Only the last event is compared, so a run that another application interrupts starts a new
    // event. A merged event keeps its first time: counts of 3 and 1 become 4, stamped when the 3
    // came.
    if (last.kind == kind && last.uid == uid && last.app == app) {
      last.count += count;
      return;
    }
  }
  batch_.events.push_back({kind, app, uid, bootNow_(), 0, 0, count});
}

void UsageTally::opened(const std::string& app, std::uint32_t uid, std::uint64_t socketCookie) {
  if (app.empty()) return;
  count(UsageEventKind::opened, app, uid, 1);
  // With a cookie of 0 the connection still counts, but no socket is listed for its bytes.
  if (socketCookie != 0) batch_.sockets.push_back({app, uid, socketCookie, bootNow_()});
}

void UsageTally::refused(const std::string& app, std::uint32_t uid, std::uint64_t count) {
  if (app.empty() || count == 0) return;
  this->count(UsageEventKind::refused, app, uid, count);
}

void UsageTally::second() {
  if (batch_.events.empty() && batch_.sockets.empty()) return;
  inbox_->put(std::exchange(batch_, {}));
}

}  // namespace tey
