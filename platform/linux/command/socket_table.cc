/*
 * Counts network connections per process in two passes over /proc. The first collects the socket
 * inodes behind each readable process's descriptors and groups the processes by network namespace
 * link. The second reads the connection tables once per namespace and counts the inodes found in
 * both. No state outlives a call, and what cannot be opened is skipped rather than reported.
 */
#include "platform/linux/command/socket_table.h"

#include <dirent.h>
#include <unistd.h>

#include <algorithm>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <map>
#include <set>
#include <string>
#include <unordered_set>

namespace tey {
namespace {

bool isNumber(const char* name) {
  if (*name == '\0') return false;
  for (; *name; ++name) {
    if (*name < '0' || *name > '9') return false;
  }
  return true;
}

// readlink adds no terminator, so the string is built from the returned length; a failed read
// gives an empty string.
std::string linkOf(const std::string& path) {
  char target[256];
  const ssize_t n = ::readlink(path.c_str(), target, sizeof(target) - 1);
  return n > 0 ? std::string(target, static_cast<std::size_t>(n)) : std::string();
}

// The inodes of one namespace's connections, read through a process that lives in it.
std::unordered_set<std::uint64_t> connectionsSeenBy(std::int32_t pid) {
  std::unordered_set<std::uint64_t> inodes;
  for (const char* table : {"tcp", "tcp6", "udp", "udp6"}) {
    const bool tcp = table[0] == 't';
    std::ifstream in("/proc/" + std::to_string(pid) + "/net/" + table);
    std::string line;
    std::getline(in, line);  // the heading
    while (std::getline(in, line)) {
      char remote[64] = {};
      unsigned state = 0;
      unsigned long long inode = 0;
      // sl local remote st tx:rx tr:when retrnsmt uid timeout inode
      if (std::sscanf(line.c_str(), "%*s %*s %63s %x %*s %*s %*s %*s %*s %llu", remote, &state,
                      &inode) != 3 ||
          inode == 0) {
        // Inode 0 belongs to no descriptor, as with a TCP socket in TIME_WAIT, so it could never
        // match a process.
        continue;
      }
      const char* port = std::strrchr(remote, ':');
      const bool connected = port != nullptr && std::strcmp(port, ":0000") != 0;
      constexpr unsigned kListen = 0x0A;
      constexpr unsigned kClose = 0x07;
      // UDP has no listening state to go by, so the remote port decides: "0100007F:0035" counts as
      // connected, "00000000:0000" does not.
      if (tcp ? (state != kListen && state != kClose) : connected) inodes.insert(inode);
    }
  }
  return inodes;
}

}  // namespace

std::vector<ProcessConnections> processesWithConnections(bool alsoIdle) {
  std::vector<ProcessConnections> found;
  // Each process's socket inodes, grouped by network namespace.
  std::map<std::string, std::vector<std::pair<std::int32_t, std::vector<std::uint64_t>>>>
      byNamespace;
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return {};
  while (const dirent* entry = ::readdir(proc)) {
    if (!isNumber(entry->d_name)) continue;
    const std::string base = std::string("/proc/") + entry->d_name;
    DIR* fds = ::opendir((base + "/fd").c_str());
    if (fds == nullptr) continue;
    std::vector<std::uint64_t> sockets;
    while (const dirent* fd = ::readdir(fds)) {
      if (!isNumber(fd->d_name)) continue;
      const auto target = linkOf(base + "/fd/" + fd->d_name);
      // The prefix is 8 characters long: for "socket:[4242]" parsing starts at the first digit and
      // stops at the bracket, giving 4242.
      if (target.starts_with("socket:["))
        sockets.push_back(std::strtoull(target.c_str() + 8, nullptr, 10));
    }
    ::closedir(fds);
    if (sockets.empty()) {
      if (alsoIdle) found.push_back({std::atoi(entry->d_name), 0});
      continue;
    }
    const auto netns = linkOf(base + "/ns/net");
    byNamespace[netns].emplace_back(std::atoi(entry->d_name), std::move(sockets));
  }
  ::closedir(proc);

  for (const auto& [netns, processes] : byNamespace) {
    // A group is created only together with its first process, so front() is valid; any member
    // would show the same tables.
    const auto open = connectionsSeenBy(processes.front().first);
    for (const auto& [pid, sockets] : processes) {
      // A socket held twice (after a fork) is one connection.
      const std::set<std::uint64_t> distinct(sockets.begin(), sockets.end());
      int count = 0;
      for (const auto inode : distinct) count += open.contains(inode) ? 1 : 0;
      if (count > 0 || alsoIdle) found.push_back({pid, count});
    }
  }
  // Idle processes were added during the scan and the rest namespace by namespace, so pid order
  // has to be made here.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) { return a.pid < b.pid; });
  return found;
}

}  // namespace tey
