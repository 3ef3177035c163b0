// Who may change the block list through the filter: root always; anyone else as polkit says,
// asked about the calling process (pid, start time, uid) so that a pid used again cannot stand
// for the one that asked.
#pragma once

#include <sys/types.h>

#include <memory>
#include <optional>
#include <string>
#include <string_view>

namespace tey {

// The process at the other end of a Unix socket, as the kernel vouches for it (SO_PEERCRED).
struct Peer {
  pid_t pid = 0;
  uid_t uid = 0;
  gid_t gid = 0;
  // When it started (clock ticks since boot), taken when it connected; read at the check when
  // not given.
  std::optional<unsigned long long> startTime;
};

// Thread-safe.
class Authority {
 public:
  virtual ~Authority() = default;
  // Nothing when the peer may do the action; otherwise why not, as a person reads it.
  virtual std::optional<std::string> refusal(const Peer& peer, std::string_view action) = 0;
  // Whether the peer may do the action as things stand, no person asked (no password dialog):
  // root, and whoever the authority allows at once.
  virtual bool allowedWithoutAsking(const Peer& peer, std::string_view /*action*/) {
    return peer.uid == 0;
  }
  // The server is stopping: a check under way (a password dialog nobody answers) ends now, as
  // does every later one, with a refusal.
  virtual void stop() {}
};

// polkit's authority on the system bus, or on busAddress (a private bus in tests). Root is
// allowed without asking. Thread-safe: each check opens its own connection, so a slow answer
// (a password dialog) holds up no other caller.
class PolkitAuthority final : public Authority {
 public:
  // How long a person has to answer a password dialog.
  static constexpr int kTimeoutMs = 120'000;

  // dialogTimeoutMs: kTimeoutMs but in tests, which cannot wait two minutes for nobody.
  explicit PolkitAuthority(std::string busAddress = "", int dialogTimeoutMs = kTimeoutMs);
  std::optional<std::string> refusal(const Peer& peer, std::string_view action) override;
  bool allowedWithoutAsking(const Peer& peer, std::string_view action) override;
  void stop() override;

 private:
  // Without interaction polkit answers at once; this long at most.
  static constexpr int kQuickTimeoutMs = 5'000;
  std::optional<std::string> check(const Peer& peer, std::string_view action, bool interactive);
  std::string busAddress_;
  int dialogTimeoutMs_;
  // Given to every question, cancelled by stop().
  std::shared_ptr<void> cancellable_;
};

// Field 22 of /proc/<pid>/stat: when the process started, in clock ticks since boot.
std::optional<unsigned long long> processStartTime(std::string_view stat);

}  // namespace tey
