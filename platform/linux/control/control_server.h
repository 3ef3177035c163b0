// The filter's control socket: the companion command's requests, each from a caller the kernel
// names (SO_PEERCRED), allowed or refused by an Authority, run on the block list the filter
// follows. Anyone may connect; what a request may change is decided per request.
#pragma once

#include <atomic>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <thread>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/failure.h"
#include "common/guarded.h"
#include "common/time_source.h"
#include "companion/block_list_store.h"
#include "companion/control_protocol.h"
#include "platform/linux/control/control_admission.h"
#include "platform/linux/control/control_caller.h"
#include "platform/linux/control/polkit_authority.h"
#include "provider/filter_log.h"

namespace tey {

// Thread-safe. One thread serves every connection in one event loop (epoll): it accepts, reads
// each request line, and holds the subscriptions, so a connection that holds nothing costs
// nothing but its descriptor. The work of a request runs on a small pool (a password dialog may
// take minutes), a few of each user's at a time.
class ControlServer {
 public:
  // A caller gets this long from its connect to send its whole request line...
  static constexpr int kRequestTimeoutMs = 2000;
  // ...and only this long while more than kManyWaiting wait for theirs.
  static constexpr int kBusyRequestTimeoutMs = 500;
  static constexpr int kManyWaiting = 32;
  // Requests of one user at work at once (root's: kRootRequestsAtOnce); the rest wait their turn.
  static constexpr int kRequestsAtOnce = 2;
  static constexpr int kRootRequestsAtOnce = 8;
  // A reply the caller reads none of for this long is given up.
  static constexpr int kSendTimeoutMs = 10'000;
  // Threads of the pool at most; they are made as the work needs them.
  static constexpr int kMostWorkers = 64;

  struct Options {
    std::string path = kControlSocketPath;
    std::shared_ptr<Authority> authority;
    std::shared_ptr<BlockListStore> store;
    std::shared_ptr<const TimeSource> clock;
    const LogChannel* log = nullptr;
    // The ends the filter holds later than the block list says (a clock set forward); none
    // when not given.
    std::function<std::map<std::string, WallTime>()> heldUntil;
    // Why the store cannot be read while the filter goes on with the last list it read whole
    // ("is a directory"); none when it can, or when not given.
    std::function<std::optional<std::string>()> configurationProblem = {};
    // Whether the blocks the filter enforced last (from its state) stand in for a block list
    // missing at its start: status says so; edits start from them.
    std::function<bool()> standingIn = {};
    // What the filter enforces, for list; without it list reads the store as the command would.
    std::function<EnforcedBlocks()> enforced = {};
    // The usage ledger's answer to a usage request, its user settled and allowed (none: all
    // users'); without it, usage is refused as not counted.
    std::function<ControlReply(const ControlRequest&)> usage = {};
    ControlAdmission::Limits limits = {};
    // Callers proved by their start time alone, as on kernels without SO_PEERPIDFD.
    bool startTimeProofOnly = false;
    int sendTimeoutMs = kSendTimeoutMs;
  };

  // Takes the socket systemd passed (LISTEN_FDS) or binds path, and starts serving.
  static Expected<std::unique_ptr<ControlServer>> start(Options options);
  // Stops accepting, cuts the callers short and waits for the work under way; after it nothing
  // is answered and publish tells no one. Idempotent; the destructor calls it. Its owner calls
  // it where the server must be gone, since a drop being told may still hold the server.
  void stop();
  ~ControlServer();
  ControlServer(const ControlServer&) = delete;
  ControlServer& operator=(const ControlServer&) = delete;

  // Tells the drop to those listening who may hear of it: the process's own user, and root.
  // Never blocks: a listener that does not keep up misses events.
  // user: the block is that user's own; none for everyone's.
  void publish(const std::string& id, pid_t pid, std::optional<WallTime> until,
               std::optional<std::uint32_t> user = std::nullopt);
  // How many are listening now.
  std::size_t listeners() const;

  class WorkPool;

 private:
  // A connection the loop holds: waiting for its request line, or listening to events.
  struct Connection {
    ControlCaller caller;
    ControlAdmission::Clock::time_point accepted;
    std::string line;
    bool listening = false;
  };

  ControlServer(Options options, int listener, int wake, int loop, bool bound);
  void serve();
  // Takes the connections waiting; false when it must pause for want of descriptors.
  bool acceptAll();
  // What came on a connection the loop holds.
  void readFrom(int fd);
  // The connection's request line is read (or cannot be): answered, held or sent to work.
  void dispatch(int fd, bool tooLong, bool ended);
  // Refuses those whose line has not come by their deadline; how long until the next one's.
  int cutLate(ControlAdmission::Clock::time_point now);
  // Leaves the loop, closed, its place given back.
  void drop(int fd, const std::string& farewell = "");
  void makeRoom(uid_t uid);
  // On the pool: the request's answer, sent whole.
  void work(int fd, const ControlCaller& caller, ControlRequest request);
  ControlReply respond(int fd, const ControlCaller& caller, ControlRequest& request);
  // On the accepting thread: whether the socket file at the path is no longer ours, and
  // making it again (nothing else at the path is touched).
  void watchFolder();
  bool socketGone();
  void remake();

  const Options options_;
  int listener_;           // the loop's once it runs
  const int wake_;         // an eventfd that ends the loop
  const int loop_;         // the epoll descriptor
  const bool bound_;       // the socket file is ours to remove, and to make again
  ino_t socketInode_ = 0;  // of the socket file at the path; 0 while there is none
  bool ownsPath_ = true;   // that file is ours, not something put in its place
  int folderWatch_ = -1;   // an inotify descriptor on the socket's folder
  int presence_ = -1;      // the locked presence file
  bool remakeFailed_ = false;
  bool remakeRefused_ = false;
  // The loop's alone, by descriptor.
  std::map<int, Connection> connections_;
  struct Listener {
    int connection;
    uid_t uid;
  };
  mutable Guarded<std::vector<Listener>> listeners_;
  // Connections at work, so that a stop may shut them down; each is closed by its work.
  Guarded<std::vector<int>> working_;
  std::atomic<bool> stopped_{false};
  Guarded<ControlAdmission> admission_;
  std::unique_ptr<WorkPool> pool_;
  std::thread loopThread_;
};

}  // namespace tey
