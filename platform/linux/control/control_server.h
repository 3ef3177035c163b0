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

// Thread-safe. One thread accepts; each connection is answered on a thread of its own (a
// password dialog may take minutes), as many at once as the admission's limits allow.
class ControlServer {
 public:
  // A caller gets this long from its connect to send its whole request line.
  static constexpr int kRequestTimeoutMs = 2000;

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
    // What the filter enforces, for list; without it list reads the store as the command would.
    std::function<EnforcedBlocks()> enforced = {};
    ControlAdmission::Limits limits = {};
    // Callers proved by their start time alone, as on kernels without SO_PEERPIDFD.
    bool startTimeProofOnly = false;
  };

  // Takes the socket systemd passed (LISTEN_FDS) or binds path, and starts serving.
  static std::variant<std::unique_ptr<ControlServer>, Failure> start(Options options);
  // Stops accepting, cuts the callers short and waits for their threads; after it nothing is
  // answered and publish tells no one. Idempotent; the destructor calls it. Its owner calls it
  // where the server must be gone, since a drop being told may still hold the server.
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

 private:
  ControlServer(Options options, int listener, int wake, bool bound);
  void acceptLoop();
  // On the accepting thread: whether the socket file at the path is no longer ours, and
  // making it again (nothing else at the path is touched).
  void watchFolder();
  bool socketGone();
  void remake();
  void answer(int connection, const ControlCaller& caller);

  const Options options_;
  int listener_;           // the accepting thread's once it runs
  const int wake_;         // an eventfd that ends the accept loop
  const bool bound_;       // the socket file is ours to remove, and to make again
  ino_t socketInode_ = 0;  // of the socket file at the path; 0 while there is none
  bool ownsPath_ = true;   // that file is ours, not something put in its place
  int folderWatch_ = -1;   // an inotify descriptor on the socket's folder
  int presence_ = -1;      // the locked presence file
  bool remakeFailed_ = false;
  bool remakeRefused_ = false;
  // The connection stays open until its worker is joined, so a stop may shut it down.
  struct Worker {
    std::thread thread;
    std::shared_ptr<std::atomic<bool>> done;
    int connection;
  };
  struct Listener {
    int connection;
    uid_t uid;
  };
  // Holds a connection until its peer goes or the server stops.
  void listen(int connection, uid_t uid);
  mutable Guarded<std::vector<Listener>> listeners_;
  std::atomic<bool> stopped_{false};
  Guarded<ControlAdmission> admission_;
  Guarded<std::vector<Worker>> workers_;
  std::thread acceptor_;
};

}  // namespace tey
