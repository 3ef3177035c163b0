// Fakes of the live filter's doors into the kernel: sockets and their holders set by the test,
// verdicts and cuts recorded for it to read.
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <map>
#include <optional>
#include <set>
#include <unordered_map>
#include <vector>

#include "platform/linux/live/core/kernel_interfaces.h"

namespace tey::testing {

// Not thread-safe, like the doors it stands for.
class FakeSocketHolders final : public SocketHolders {
 public:
  // A socket on these ends, held by these processes (made by creator, when the kernel saw it).
  void addSocket(const ConnectionEnds& ends, SocketIdentity socket, std::vector<pid_t> holders,
                 std::optional<pid_t> creator = std::nullopt);
  void removeSocket(const ConnectionEnds& ends);
  void setHolders(std::uint64_t inode, std::vector<pid_t> holders);
  // The holders appear only from this look on (0: the first); before, nobody holds it.
  void hideHoldersUntilLook(std::uint64_t inode, int look);
  // The socket closes as its holders are looked for: nobody holds it, and it is gone after.
  void closeWhenLookedFor(std::uint64_t inode) { closeWhenLookedFor_.push_back(inode); }

  std::optional<SocketIdentity> findSocket(const ConnectionEnds& ends) override;
  std::optional<pid_t> creatorOf(const SocketIdentity& socket) override;
  std::optional<ClosedSocketMaker> makerOfClosed(const ConnectionEnds& ends) override {
    const auto found = closedMakers.find({ends.protocol, ends.localPort});
    if (found == closedMakers.end()) return std::nullopt;
    return found->second;
  }
  std::vector<pid_t> holders(const SocketIdentity& socket, bool forceScan, bool newSocket,
                             const std::function<bool()>& stillOpen = {}) override;
  // What holders() heard when it asked whether a socket closed at its look is still open.
  std::vector<bool> stillOpenAnswers;
  std::vector<std::uint64_t> socketsOf(pid_t pid) override;
  void rescanNow() override { ++rescans; }
  void forget(std::uint64_t inode) override { forgotten.push_back(inode); }

  // The kernel's record of closed datagram sockets, by protocol and local port.
  std::map<std::pair<int, std::uint16_t>, ClosedSocketMaker> closedMakers;
  int rescans = 0;
  int looks = 0;  // holders() calls so far
  std::vector<std::uint64_t> forgotten;

 private:
  struct Entry {
    ConnectionEnds ends;
    SocketIdentity socket;
  };
  std::vector<Entry> sockets_;
  std::unordered_map<std::uint64_t, std::vector<pid_t>> holders_;
  std::unordered_map<std::uint64_t, pid_t> creators_;
  std::unordered_map<std::uint64_t, int> hiddenUntil_;
  std::vector<std::uint64_t> closeWhenLookedFor_;
};

class FakePacketVerdicts final : public PacketVerdicts {
 public:
  struct Sent {
    std::uint32_t packetId;
    PacketVerdict verdict;
    std::optional<std::uint32_t> mark;
  };
  void verdict(std::uint32_t packetId, PacketVerdict verdict,
               std::optional<std::uint32_t> mark) override {
    pending.push_back({packetId, verdict, mark});
  }
  void flush() override {
    sent.insert(sent.end(), pending.begin(), pending.end());
    pending.clear();
  }
  // Every verdict given, flushed or not.
  std::vector<Sent> all() const;
  // The last verdict given for a packet.
  std::optional<Sent> of(std::uint32_t packetId) const;

  std::vector<Sent> pending;
  std::vector<Sent> sent;
};

class FakeSocketCutter final : public SocketCutter {
 public:
  void destroySocket(const ConnectionEnds&, const SocketIdentity& socket) override {
    destroyed.push_back(socket.inode);
  }
  void forgetConnection(const ConnectionEnds& ends) override { forgottenEnds.push_back(ends); }

  std::vector<std::uint64_t> destroyed;  // inodes
  std::vector<ConnectionEnds> forgottenEnds;
};

// The kernel's table of verdicts, by the inode of the socket whose maker they are for, and the
// sockets it marked for watching, as the test sets them.
class FakeKernelVerdicts final : public KernelVerdicts {
 public:
  void refuse(const SocketIdentity& socket, WallTime until) override {
    passed.erase(socket.inode);
    refused[socket.inode] = until;
  }
  void refuseMakerOfClosed(const ConnectionEnds& ends, WallTime until) override {
    refusedClosed[ends.localPort] = until;
  }
  void pass(const SocketIdentity& socket, std::uint32_t mark) override {
    refused.erase(socket.inode);
    passed[socket.inode] = mark;
  }
  void refuseProcess(const ExecedProcess& process, WallTime until) override {
    processesDecided.push_back(process);
    processesPassed.erase(process.pid);
    processesRefused[process.pid] = until;
  }
  void passProcess(const ExecedProcess& process, std::uint32_t mark) override {
    processesDecided.push_back(process);
    processesRefused.erase(process.pid);
    processesPassed[process.pid] = mark;
  }
  void forgetAll() override {
    refused.clear();
    refusedClosed.clear();
    passed.clear();
    processesRefused.clear();
    processesPassed.clear();
    ++emptied;
  }
  std::vector<KernelWatched> watchedInKernel() override {
    ++reads;
    lost = false;
    return marked;
  }
  // Each of marked once, as the kernel tells them; nothing while lost.
  std::optional<std::vector<KernelWatched>> newlyWatched() override {
    if (lost) return std::nullopt;
    std::vector<KernelWatched> news;
    for (const auto& socket : marked) {
      if (told.insert(socket.socket.inode).second) news.push_back(socket);
    }
    return news;
  }
  bool findsWatched() const override { return finds; }

  std::map<std::uint64_t, WallTime> refused;
  std::map<std::uint16_t, WallTime> refusedClosed;  // by the closed socket's local port
  std::map<std::uint64_t, std::uint32_t> passed;
  // Verdicts on processes decided at their exec, by pid.
  std::map<pid_t, WallTime> processesRefused;
  std::map<pid_t, std::uint32_t> processesPassed;
  std::vector<ExecedProcess> processesDecided;  // in the order given
  std::vector<KernelWatched> marked;
  bool finds = false;  // whether this queue finds the marked sockets (one queue does)
  bool lost = false;   // the kernel could not tell some it marked, until the table is read
  std::set<std::uint64_t> told;  // inodes of marked ones told already
  int emptied = 0;
  int reads = 0;  // of the whole table
};

}  // namespace tey::testing
