#include "platform/linux/live/live_filter_host.h"

#include <poll.h>
#include <sys/eventfd.h>
#include <sys/stat.h>
#include <sys/timerfd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <unordered_set>
#include <utility>

namespace tey {

namespace {

// A timer that never fires but is cancelled whenever the wall clock is set, which a read then
// reports as ECANCELED. Armed again after each report.
bool armClockWatch(int fd) {
  itimerspec far{};
  far.it_value.tv_sec = 8'000'000'000;  // the year 2223: within what the kernel's timers hold
  // The kernel honours the cancel flag only for an absolute timer on the realtime clock, so both
  // flags are needed here, and the descriptor must be made with CLOCK_REALTIME.
  return ::timerfd_settime(fd, TFD_TIMER_ABSTIME | TFD_TIMER_CANCEL_ON_SET, &far, nullptr) == 0;
}

// The network namespace a process is in, as /proc shows it; none once it has gone.
std::optional<std::pair<dev_t, ino_t>> networkOf(const std::string& process) {
  struct stat st {};
  if (::stat(("/proc/" + process + "/ns/net").c_str(), &st) != 0) return std::nullopt;
  return std::pair(st.st_dev, st.st_ino);
}

// Adds one to the eventfd's counter. Wakes sent before the reader gets to them merge into one, so
// a reader may take it only as "something changed", not as a number of changes. A full counter
// fails with EAGAIN, which loses nothing: the descriptor is readable already.
void wake(int eventFd) {
  const std::uint64_t one = 1;
  while (::write(eventFd, &one, sizeof(one)) < 0 && errno == EINTR) {
  }
}

}  // namespace

struct LiveFilterHost::Lane {
  Lane(int queue, bool explain, std::function<void(const LiveDecision&)> report,
       LogChannel& hostLog, bool failOpen)
      : source(queue, explain, std::move(report), hostLog, failOpen),
        changed(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        ownerEvents(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        stop(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        received(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)),
        clock(::timerfd_create(CLOCK_REALTIME, TFD_CLOEXEC | TFD_NONBLOCK)) {
    if (clock >= 0 && !armClockWatch(clock)) {
      ::close(clock);
      clock = -1;
    }
  }
  ~Lane() {
    if (thread.joinable()) {
      wake(stop);
      thread.join();
    }
    for (const int fd : {changed, ownerEvents, stop, received, clock}) {
      if (fd >= 0) ::close(fd);
    }
  }

  std::unique_ptr<FlowUsage> usage;  // usage ledger: this thread's tally; outlives source
  NfqueueFlowSource source;
  const int changed;  // written by the thread that changes the configuration
  // Written by the first queue's thread when events for every queue are in the inbox.
  const int ownerEvents;
  Guarded<std::vector<OwnerEvent>> inbox;
  const int stop;
  // The first queue's: another queue took packets, whose loss is then counted for a while.
  const int received;
  int clock;  // reports steps of the wall clock
  // The last change of the configuration this lane decides by, its open connections decided
  // again; waited on by enforceConfiguration.
  std::atomic<std::uint64_t> decided{0};
  std::thread thread;
};

LiveFilterHost::LiveFilterHost(int first, int queues, bool explain,
                               std::function<void(const LiveDecision&)> report, LogChannel& hostLog,
                               LiveQueueOptions options)
    : first_(first),
      hostLog_(hostLog),
      options_(options),
      clock_(std::make_shared<BlockClock>(options.stateFile, hostLog)),
      network_(networkOf("self")) {
  for (int i = 0; i < std::max(1, queues); ++i) {
    lanes_.push_back(
        std::make_unique<Lane>(first + i, explain, report, hostLog, !options.dropOnOverload));
    if (options.usage) {  // usage ledger
      lanes_.back()->usage = options.usage();
      lanes_.back()->source.attachUsage(lanes_.back()->usage.get());
      if (i == 0) {
        // Execs are decided on the first queue's thread, which keeps refusedApps_.
        lanes_.back()->source.onRefusedAtExec([this](pid_t pid, const std::string& app, uid_t uid) {
          refusedApps_.insert_or_assign(pid,
                                        RefusedApp{app, uid, std::chrono::steady_clock::now()});
        });
      }
    }
  }
}

LiveFilterHost::~LiveFilterHost() { shutdown(); }

std::shared_ptr<const FilterConfiguration> LiveFilterHost::filterConfiguration() const {
  return inForce_.with([](const InForce& inForce) { return inForce.configuration; });
}

std::shared_ptr<const FilterConfiguration> LiveFilterHost::apply(FilterConfiguration held) {
  // The clock read the list already where it holds no end past the listed one; otherwise the
  // ends it holds are written in the configuration, which is read here.
  InForce fresh;
  fresh.list = std::make_shared<const FilterBlockList>(
      held.blockList ? std::move(*held.blockList)
                     : FilterBlockList::fromVendorConfiguration(held.vendorConfiguration));
  held.blockList.reset();
  fresh.configuration = std::make_shared<const FilterConfiguration>(std::move(held));
  if (judge_) judge_->replaceBlockList(fresh.list);
  // The one replaced goes here, outside the lock.
  const auto replaced =
      inForce_.with([&](InForce& inForce) { return std::exchange(inForce, fresh); });
  return fresh.configuration;
}

void LiveFilterHost::changeConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  change(std::move(vendorConfiguration));
}

std::uint64_t LiveFilterHost::change(std::optional<PlistDictionary> vendorConfiguration) {
  // The handlers reload the block list on this thread, before the call returns; then the
  // queues' threads are told to decide their open connections again. Numbered in the order
  // the configurations were held, which is the order they were applied in.
  std::uint64_t number = 0;
  clock_->hold(std::move(vendorConfiguration), [&](FilterConfiguration held) {
    auto applied = apply(std::move(held));
    number = changes_.fetch_add(1) + 1;
    return applied;
  });
  for (const auto& lane : lanes_) wake(lane->changed);
  return number;
}

void LiveFilterHost::enforceConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  const auto number = change(std::move(vendorConfiguration));
  // Without the queues' threads nothing is filtered, and nothing waits.
  if (!filtering()) return;
  for (const auto& lane : lanes_) {
    for (auto seen = lane->decided.load(); seen < number; seen = lane->decided.load()) {
      lane->decided.wait(seen);
    }
  }
}

void LiveFilterHost::setFilterConfiguration(std::optional<PlistDictionary> vendorConfiguration) {
  clock_->hold(std::move(vendorConfiguration),
               [&](FilterConfiguration held) { return apply(std::move(held)); });
}

void LiveFilterHost::holdAgain() {
  clock_->holdAgain([&](FilterConfiguration held) {
    auto applied = apply(std::move(held));
    changes_.fetch_add(1);
    return applied;
  });
  // Whether or not an end moved, the time did: a block may count again.
  for (const auto& lane : lanes_) wake(lane->changed);
}

// May be called ahead of applySettings, which calls it again and then gets success at once. The
// lanes are empty only after shutdown, so a stopped host cannot be started again.
std::optional<Failure> LiveFilterHost::claimQueue() {
  if (lanes_.empty()) return Failure{"the filter has stopped", 0};
  if (claimed_) return std::nullopt;
  for (const auto& lane : lanes_) {
    if (auto failure = lane->source.open()) return failure;
  }
  claimed_ = true;
  return std::nullopt;
}

void LiveFilterHost::attach(std::shared_ptr<Judge> judge) {
  judge_ = std::move(judge);
  for (const auto& lane : lanes_) lane->source.attach(judge_);
  judge_->replaceBlockList(inForce_.with([](const InForce& inForce) { return inForce.list; }));
}

std::optional<Failure> LiveFilterHost::startFiltering() {
  const auto failed = [&](const std::string& problem) {
    return Failure{"cannot filter through netfilter queue " + std::to_string(first_) + ": " +
                   problem};
  };
  if (const auto failure = claimQueue()) return failed(failure->text());
  if (filtering()) return std::nullopt;
  std::string problem;
  auto firewall = std::make_unique<LiveFirewall>(first_, static_cast<int>(lanes_.size()));
  if (!firewall->install(problem)) return failed(problem);
  // With the rules in place, connections an earlier run marked are queued again.
  const auto cleared = firewall->clearEarlierMarks();
  if (!cleared) {
    hostLog_.log(LogLevel::error, [&] {
      return "cannot clear the marks of an earlier run; connections it decided pass until they "
             "close: " +
             cleared.failure().text();
    });
  } else if (const auto count = *cleared; count > 0) {
    hostLog_.log(LogLevel::defaultLevel, [&] {
      return std::to_string(count) + " connection(s) marked by an earlier run are decided again";
    });
  }
  firewall_.with([&](auto& installed) { installed = std::move(firewall); });
  if (options_.ebpf && !creators_) {
    auto loaded = SocketCreators::load();
    if (auto* creators = std::get_if<std::unique_ptr<SocketCreators>>(&loaded)) {
      creators_ = std::move(*creators);
      for (const auto& lane : lanes_) {
        lane->source.attachCreators(creators_, lane == lanes_.front(), clock_);
      }
      hostLog_.log(LogLevel::defaultLevel, [] {
        return std::string("socket owners: the kernel's record of who made each socket (eBPF)");
      });
      hostLog_.log(LogLevel::defaultLevel, [&] { return creators_->handOver(); });
      creators_->holdBackHandedSockets(blocksInForce());
    } else {
      // Filtering works without it, through /proc: a warning, with what is used instead.
      hostLog_.log(LogLevel::warning, [&] {
        return "socket owners: /proc, read for each new connection (the eBPF program that "
               "records who made each socket cannot be loaded: " +
               std::get<Failure>(loaded).text() + ")";
      });
      hostLog_.log(LogLevel::defaultLevel, [] {
        return std::string("socket hand-over: found by the look at holders every 50 ms");
      });
    }
  }
  filtering_ = true;
  for (const auto& lane : lanes_) {
    Lane& served = *lane;
    served.thread = std::thread([this, &served] { serve(served); });
  }
  return std::nullopt;
}

void LiveFilterHost::serve(Lane& lane) {
  using Clock = std::chrono::steady_clock;
  const bool counts = &lane == lanes_.front().get();
  auto lastSecond = Clock::now();
  auto lastSave = lastSecond;
  // Closed-socket notices come for every socket of the machine, tens of thousands a second
  // under a flood of refused connects: they are read at once after a quiet spell, then at most
  // every millisecond, and always before a packet or a look at the watched connections. Not
  // less often: until a datagram socket's closing is read, a socket that takes its port and
  // server passes on its mark.
  constexpr auto kClosedEvery = std::chrono::milliseconds(1);
  auto closedDue = Clock::time_point{};
  bool closedPending = false;
  // The first queue's thread: whether the kernel may hold verdicts (refusals to count, watched
  // sockets to look for, verdicts to end when the applications change), from the start until a
  // look finds none; and how many more seconds the queues' lost packets are counted after the
  // last packet (what was sent two seconds ago must have arrived by now).
  bool verdicts = counts && creators_;
  int settling = 0;
  std::uint64_t receivedSeen = 0;
  for (;;) {
    // The once-a-second pass runs only while there is something to look at; otherwise the
    // thread sleeps until a packet, a notice, a change or a step of the clock wakes it.
    const auto look = lane.source.nextLook();
    const bool pass = look || verdicts || settling > 0;
    std::optional<Clock::time_point> next;
    // A step of a clock faked for this process alone is not reported: while a block counts, the
    // first queue's thread looks at the clocks once a second.
    if (pass || (counts && blocksInForce())) next = lastSecond + std::chrono::seconds(1);
    if (look) next = next ? std::min(*next, *look) : *look;
    if (closedPending) next = next ? std::min(*next, closedDue) : closedDue;
    int timeout = -1;
    if (next) {
      const auto wait = std::chrono::duration_cast<std::chrono::milliseconds>(*next - Clock::now());
      timeout = static_cast<int>(std::clamp<std::int64_t>(wait.count() + 1, 0, 1000));
    }
    pollfd fds[9] = {{lane.stop, POLLIN, 0},
                     {lane.source.fd(), POLLIN, 0},
                     {closedPending ? -1 : lane.source.closedFd(), POLLIN, 0},
                     {lane.changed, POLLIN, 0},
                     {lane.clock, POLLIN, 0},
                     {lane.ownerEvents, POLLIN, 0},
                     {counts && creators_ ? creators_->eventsFd() : -1, POLLIN, 0},
                     {counts && creators_ ? creators_->verdictsFd() : -1, POLLIN, 0},
                     {counts ? lane.received : -1, POLLIN, 0}};
    if (::poll(fds, 9, timeout) < 0) continue;
    if (fds[0].revents & POLLIN) return;
    if (fds[6].revents & POLLIN) readOwnerEvents();
    if (fds[7].revents & POLLIN) {
      creators_->drainVerdicts();
      verdicts = true;
    }
    if (fds[8].revents & POLLIN) {
      std::uint64_t count = 0;
      while (::read(lane.received, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      settling = 3;
    }
    if (fds[5].revents & POLLIN) {
      std::uint64_t count = 0;
      while (::read(lane.ownerEvents, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      const auto events = lane.inbox.with([](auto& inbox) { return std::exchange(inbox, {}); });
      lane.source.handleOwnerEvents(events);
    }
    // Closed sockets first: a new connection on the same ends is then decided afresh.
    if (fds[2].revents & POLLIN) closedPending = true;
    if (closedPending) {
      // Before a packet, and before a look at the watched connections, whose sockets may be
      // among the closed: one that is gone would send the look to /proc for its holders.
      const auto now = Clock::now();
      const auto due = lane.source.nextLook();
      if ((fds[1].revents & POLLIN) || now >= closedDue || (due && *due <= now)) {
        lane.source.handleClosed();
        closedPending = false;
        closedDue = now + kClosedEvery;
      }
    }
    if ((fds[3].revents | fds[4].revents) & POLLIN) {
      // A block may have begun: the block list changed, or the wall clock was set.
      std::uint64_t count = 0;
      while (::read(lane.changed, &count, sizeof(count)) < 0 && errno == EINTR) {
      }
      if (lane.clock >= 0 && ::read(lane.clock, &count, sizeof(count)) < 0 && errno == ECANCELED) {
        armClockWatch(lane.clock);
        holdAgain();
      }
      // Taken before the decisions: a change made while they run is decided by next time.
      const auto number = changes_.load();
      if (counts && creators_) creators_->holdBackHandedSockets(blocksInForce());
      lane.source.redecideWatched();
      lane.decided.store(number);
      lane.decided.notify_all();
    }
    if (fds[1].revents & POLLIN) {
      lane.source.handleReadable();
      // The first queue's thread counts what the rules sent against what arrived, for a while.
      if (counts) {
        settling = 3;
      } else if (!countingLost_.exchange(true)) {
        wake(lanes_.front()->received);
      }
    }
    lane.source.lookAgain();
    const auto now = Clock::now();
    if (now - lastSecond < std::chrono::seconds(1)) continue;
    lastSecond = now;
    // A step the kernel did not report (a clock faked for this process alone) is seen here.
    if (counts && clock_->stepped()) holdAgain();
    // What the blocks ran so far, kept against a restart under a clock set forward: only while
    // the clocks are looked at, as nothing else moves them.
    if (counts && now - lastSave >= std::chrono::minutes(1)) {
      lastSave = now;
      clock_->save(/*ranToo=*/true);
    }
    if (!pass) continue;
    lane.source.tick();
    if (!counts) continue;
    if (creators_) {
      // Counted while refusals are held, and once more after: the last second's.
      const auto held = creators_->reviewVerdicts();
      readRefusals();
      readShareRefusals();
      verdicts = held.any || creators_->mayMarkWatched();
    }
    countLost();
    std::uint64_t received = 0;
    for (const auto& other : lanes_) received += other->source.received();
    if (received != receivedSeen) {
      receivedSeen = received;
      settling = 3;
    } else if (settling > 0 && --settling == 0) {
      countingLost_.store(false);
      // A packet another queue took meanwhile keeps the count going.
      std::uint64_t since = 0;
      for (const auto& other : lanes_) since += other->source.received();
      if (since != receivedSeen) {
        countingLost_.store(true);
        settling = 3;
      }
    }
  }
}

bool LiveFilterHost::blocksInForce() const { return judge_ && judge_->blockList()->size() > 0; }

void LiveFilterHost::tellRefused(Judge& judge, pid_t pid) {
  // Judged as a flow of it to a destination that is not local, so the drop is logged and told
  // by the judge's own rules.
  judge.newFlow(FlowOwner{.pid = pid}, Destination{});
}

// Usage ledger: the application ID the block list would name the owner by.
namespace {
std::string usageAppOf(const Explanation& why) {
  return why.bundleIdentifier ? *why.bundleIdentifier
         : why.ids.empty()    ? std::string()
                              : why.ids.front().id;
}
}  // namespace

// Usage ledger: the application and user of a refused process, found while it runs (or as it
// was refused at its exec) and kept a while for its counts.
const LiveFilterHost::RefusedApp* LiveFilterHost::refusedApp(Judge& judge, pid_t pid) {
  if (const auto found = refusedApps_.find(pid); found != refusedApps_.end()) {
    return &found->second;
  }
  struct stat process {};
  if (::stat(("/proc/" + std::to_string(pid)).c_str(), &process) != 0) return nullptr;
  Explanation why;
  judge.newFlow(FlowOwner{.pid = pid}, Destination{}, {.why = &why, .quiet = true});
  auto app = usageAppOf(why);
  if (app.empty()) return nullptr;
  return &refusedApps_
              .emplace(pid,
                       RefusedApp{std::move(app), process.st_uid, std::chrono::steady_clock::now()})
              .first->second;
}

// Usage ledger: connects the kernel refused, counted as the application's refusals.
void LiveFilterHost::countRefused(Judge& judge, pid_t pid, std::uint64_t count) {
  if (const auto* owner = refusedApp(judge, pid)) {
    lanes_.front()->usage->refused(owner->app, owner->uid, count);
  }
}

void LiveFilterHost::readRefusals() {
  creators_->takeRefusals([&](pid_t pid, std::uint64_t count) {
    // Once a second for each process refused, as before the counts: one whose first refusal
    // this second was told as it came is not told again.
    if (judge_ && !toldRefused_.contains(pid)) tellRefused(*judge_, pid);
    if (judge_ && lanes_.front()->usage) countRefused(*judge_, pid, count);  // usage ledger
  });
  toldRefused_.clear();
  // Usage ledger: a process refused at its exec may connect only later.
  const auto old = std::chrono::steady_clock::now() - std::chrono::seconds(10);
  std::erase_if(refusedApps_, [&](const auto& entry) { return entry.second.noted < old; });
}

void LiveFilterHost::readShareRefusals() {
  constexpr auto kEvery = std::chrono::seconds(30);
  const auto now = std::chrono::steady_clock::now();
  const auto tell = [&](uid_t uid, std::uint64_t count) {
    hostLog_.log(LogLevel::warning, [&] {
      return "user " + std::to_string(uid) + ": " + std::to_string(count) +
             " connect(s) or datagram(s) refused over a process's or the user's share of the "
             "queue (a flood; everyone else's are decided as ever)";
    });
  };
  creators_->takeShareRefusals([&](uid_t uid, std::uint64_t count) {
    auto& seen = shareRefused_[uid];
    seen.since += count;
  });
  for (auto it = shareRefused_.begin(); it != shareRefused_.end();) {
    auto& [uid, seen] = *it;
    if (seen.since > 0 && now - seen.logged >= kEvery) {
      tell(uid, seen.since);
      seen.logged = now;
      seen.since = 0;
    }
    it = seen.since == 0 && now - seen.logged >= kEvery ? shareRefused_.erase(it) : std::next(it);
  }
}

void LiveFilterHost::readOwnerEvents() {
  std::vector<OwnerEvent> events;
  std::vector<OwnerEvent> undecided;
  creators_->readEvents([&](const OwnerEvent& event) {
    if (event.kind == OwnerEvent::Kind::exec) {
      // Every exec of the machine is told, hundreds a second on a busy one; a process in
      // another network namespace connects there, and reading its descriptors and finding its
      // application here would only hold up this namespace's packets. (One that holds a socket
      // of this namespace all the same is decided again within a second.)
      if (network_ && networkOf(std::to_string(event.pid)) != network_) return;
      events.push_back(event);
    } else if (event.kind == OwnerEvent::Kind::handedUndecided) {
      // The kernel holds the socket back until the process has a verdict there: it is decided
      // as at an exec.
      undecided.push_back(event);
    } else {
      // Usage ledger: whose the refused process is, found while it still runs.
      if (judge_ && lanes_.front()->usage) refusedApp(*judge_, event.pid);
      if (judge_ && toldRefused_.insert(event.pid).second) tellRefused(*judge_, event.pid);
      // The kernel refuses its packets already; the lane that finds it cuts it.
      if (event.kind == OwnerEvent::Kind::handedRefused) events.push_back(event);
    }
  });
  // This thread's queue decides them: the verdicts go to the kernel, which every queue shares.
  // Execs and hand-overs in the order told, so a process is decided as what it is now.
  if (!events.empty() || !undecided.empty()) {
    std::vector<OwnerEvent> toDecide = events;
    toDecide.insert(toDecide.end(), undecided.begin(), undecided.end());
    lanes_.front()->source.decideAtExec(toDecide);
  }
  if (events.empty()) return;
  for (const auto& lane : lanes_) {
    lane->inbox.with([&](auto& inbox) {
      // A queue that fell far behind keeps the newest: the once-a-second look covers the rest.
      if (inbox.size() > 65536) inbox.clear();
      inbox.insert(inbox.end(), events.begin(), events.end());
    });
    wake(lane->ownerEvents);
  }
}

void LiveFilterHost::countLost() {
  const auto sent = firewall_.with([](auto& firewall) -> std::optional<std::uint64_t> {
    return firewall ? firewall->queuedPackets() : std::nullopt;
  });
  std::uint64_t received = 0;
  for (const auto& lane : lanes_) received += lane->source.received();
  if (const auto old = sentBefore_[1]; old && *old > received) {
    const std::uint64_t lost = *old - received;
    if (lost > reportedLost_) {
      const auto more = lost - reportedLost_;
      hostLog_.log(LogLevel::error, [&] {
        std::string queues = std::to_string(first_);
        if (lanes_.size() > 1) {
          queues += '-';
          queues += std::to_string(first_ + lanes_.size() - 1);
        }
        // What the kernel did with them follows the queue's overload rule.
        return "queue " + queues + " overflowed: " + std::to_string(more) +
               (options_.dropOnOverload
                    ? " packet(s) dropped without a verdict (--on-overload drop; their "
                      "senders retry or time out)"
                    : " packet(s) passed without a verdict (their connections are decided at "
                      "their next packet)");
      });
      reportedLost_ = lost;
    }
  }
  sentBefore_[1] = sentBefore_[0];
  sentBefore_[0] = sent;
}

void LiveFilterHost::shutdown() {
  // Rules first: traffic must not queue to a socket about to close.
  firewall_.with([](auto& firewall) { firewall.reset(); });
  filtering_ = false;
  lanes_.clear();  // each thread stops, then its queue closes
  clock_->save(/*ranToo=*/true);
}

}  // namespace tey
