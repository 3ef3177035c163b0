// A process table kept in memory: the trace host's processes, and the tests' chosen pids and
// failing or odd path calls.
#pragma once

#include <algorithm>
#include <atomic>
#include <cstring>
#include <map>
#include <optional>
#include <string>

#include "common/guarded.h"
#include "ownership/process_layer.h"

namespace tey {

// Thread-safe. The pid of a token is its word 5, as on the platform.
class SimulatedProcessTable final : public ProcessLayer {
 public:
  struct PathAnswer {
    int result;         // what procPidPath returns
    std::string bytes;  // what it writes into the buffer
  };

  void setPath(std::int32_t pid, std::string path) {
    const int length = static_cast<int>(path.size());
    setAnswer(pid, {length, std::move(path)});
  }
  void setAnswer(std::int32_t pid, PathAnswer answer) {
    answers_.with([&](auto& answers) { answers[pid] = std::move(answer); });
  }
  void removePid(std::int32_t pid) {
    answers_.with([&](auto& answers) { answers.erase(pid); });
  }
  // What the platform's signature check says of pid; unset, it cannot tell (a replay).
  void setSignedByOwnTeam(std::int32_t pid, bool ours) {
    signatures_.with([&](auto& signatures) { signatures[pid] = ours; });
  }

  // The identifier pid's code is signed with; unset, it is unsigned (or a replay).
  void setSigningIdentifier(std::int32_t pid, std::string identifier) {
    signers_.with([&](auto& signers) { signers[pid] = std::move(identifier); });
  }
  // The path of pid as its token, not its pid, names it: the pid was taken by another process
  // since (the token's process is still the one that opened the flow).
  void setTokenPath(std::int32_t pid, std::string path) {
    tokenPaths_.with([&](auto& paths) { paths[pid] = std::move(path); });
  }

  // The effective user of pid; unset, the platform cannot tell.
  void setUser(std::int32_t pid, std::uint32_t uid) {
    users_.with([&](auto& users) { users[pid] = uid; });
  }

  std::int32_t auditTokenToPid(const AuditToken& token) const override {
    ++tokenCalls;
    return static_cast<std::int32_t>(token.val[5]);
  }
  int procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const override {
    ++pathCalls;
    return answers_.with([&](const auto& answers) {
      const auto found = answers.find(pid);
      if (found == answers.end()) return -1;
      std::memcpy(buffer, found->second.bytes.data(),
                  std::min<std::size_t>(size, found->second.bytes.size()));
      return found->second.result;
    });
  }

  int procPidPathOfToken(const AuditToken& token, std::int32_t pid, char* buffer,
                         std::uint32_t size) const override {
    const auto path = tokenPaths_.with([&](const auto& paths) -> std::optional<std::string> {
      const auto found = paths.find(static_cast<std::int32_t>(token.val[5]));
      if (found == paths.end()) return std::nullopt;
      return found->second;
    });
    if (!path) return procPidPath(pid, buffer, size);
    ++pathCalls;
    std::memcpy(buffer, path->data(), std::min<std::size_t>(size, path->size()));
    return static_cast<int>(path->size());
  }

  std::optional<std::string> signingIdentifier(const AuditToken& token) const override {
    ++signatureCalls;
    return signers_.with([&](const auto& signers) -> std::optional<std::string> {
      const auto found = signers.find(static_cast<std::int32_t>(token.val[5]));
      if (found == signers.end()) return std::nullopt;
      return found->second;
    });
  }

  std::optional<bool> signedByOwnTeam(const AuditToken& token) const override {
    return signatures_.with([&](const auto& signatures) -> std::optional<bool> {
      const auto found = signatures.find(static_cast<std::int32_t>(token.val[5]));
      if (found == signatures.end()) return std::nullopt;
      return found->second;
    });
  }

  std::optional<std::uint32_t> auditTokenToEuid(const AuditToken& token) const override {
    return users_.with([&](const auto& users) -> std::optional<std::uint32_t> {
      const auto found = users.find(static_cast<std::int32_t>(token.val[5]));
      if (found == users.end()) return std::nullopt;
      return found->second;
    });
  }

  mutable std::atomic<int> tokenCalls{0};
  mutable std::atomic<int> pathCalls{0};
  mutable std::atomic<int> signatureCalls{0};

 private:
  Guarded<std::map<std::int32_t, PathAnswer>> answers_;
  Guarded<std::map<std::int32_t, bool>> signatures_;
  Guarded<std::map<std::int32_t, std::uint32_t>> users_;
  Guarded<std::map<std::int32_t, std::string>> signers_;
  Guarded<std::map<std::int32_t, std::string>> tokenPaths_;
};

}  // namespace tey
