/*
 * Connects the kernel's event sources to the decision core: each handler reads or translates one
 * kind of event and passes it on, and the core does the deciding. open() tests the sock_diag and
 * netfilter sockets before it binds the queue, so a failure there leaves the queue unbound. The
 * handlers share the core's state and the reported counters without a lock, which is why they
 * belong on one thread.
 */
#include "platform/linux/live/kernel/nfqueue_flow_source.h"

#include <string>

#include "platform/linux/identity/linux_process_layer.h"

namespace tey {

NfqueueFlowSource::NfqueueFlowSource(int queue, bool explain,
                                     std::function<void(const LiveDecision&)> report,
                                     LogChannel& hostLog, bool failOpen)
    : hostLog_(hostLog),
      channel_(queue, failOpen),
      core_({holders_, channel_, cutter_, &kernel_}, executableOf, explain, std::move(report)) {}

std::optional<Failure> NfqueueFlowSource::open() {
  if (!diag_.ok()) {
    return Failure{"cannot open a sock_diag socket to find the owners of connections", 0};
  }
  if (auto opened = netfilter_.opened(); !opened) return std::move(opened).takeFailure();
  return channel_.open();
}

void NfqueueFlowSource::handleReadable() {
  channel_.receive([this](const QueueMessage& message) {
    if (!message.readable) {
      // Not IPv4 or IPv6: nothing to decide.
      channel_.verdict(message.packet.id, PacketVerdict::accept, std::nullopt);
      return;
    }
    core_.handlePacket(message.packet);
  });
}

void NfqueueFlowSource::handleOwnerEvents(const std::vector<OwnerEvent>& events) {
  std::vector<pid_t> execed;
  execed.reserve(events.size());
  for (const auto& event : events) {
    if (event.kind == OwnerEvent::Kind::exec) {
      execed.push_back(event.pid);
    } else if (event.kind == OwnerEvent::Kind::handedRefused) {
      // The event's socket is looked up again through sock_diag; one that is not found is skipped.
      if (const auto socket = lookUpTold(diag_, event.socket)) {
        core_.handedToRefused(*socket, event.pid, findsWatched_);
      }
    }
  }
  // Execs are gathered first and handed over in one call, after the refused sockets of the same
  // batch are dealt with.
  core_.handleExecs(execed);
}

// Takes undecided hand-overs as well as execs. The identity comes from the event itself, with no
// look at /proc here.
void NfqueueFlowSource::decideAtExec(const std::vector<OwnerEvent>& events) {
  std::vector<ExecedProcess> execed;
  execed.reserve(events.size());
  for (const auto& event : events) {
    if (event.kind != OwnerEvent::Kind::exec && event.kind != OwnerEvent::Kind::handedUndecided) {
      continue;
    }
    const auto& process = event.process;
    execed.push_back({event.pid, process.uid, process.cgroup, process.start, process.execId});
  }
  core_.decideAtExec(execed);
}

void NfqueueFlowSource::handleClosed() {
  // Taken before reading, so that notices lost during this read show up as a difference
  // afterwards.
  const auto overruns = closed_.overruns();
  closed_.read([&](const ConnectionEnds& ends, std::uint64_t inode, std::uint64_t cookie) {
    core_.socketClosed(ends, inode, cookie);
  });
  if (closed_.overruns() != overruns) core_.closedNoticesMissed();
}

void NfqueueFlowSource::tick() {
  core_.tick();
  // The counters run for the object's whole life, so the difference is told: 5 now and 3 told
  // before logs 2.
  if (core_.cutShort() > reportedCutShort_) {
    hostLog_.log(LogLevel::error, [&] {
      return "dropped " + std::to_string(core_.cutShort() - reportedCutShort_) +
             " packet(s) whose transport header lies beyond the bytes the queue copies";
    });
    reportedCutShort_ = core_.cutShort();
  }
  if (closed_.overruns() > reportedClosedOverruns_) {
    const auto more = closed_.overruns() - reportedClosedOverruns_;
    hostLog_.log(LogLevel::error, [&] {
      return "missed " + std::to_string(more) +
             " notification(s) of closed sockets; their datagram flows were checked at once, their "
             "other connections are forgotten within a second";
    });
    reportedClosedOverruns_ = closed_.overruns();
  }
}

}  // namespace tey
