/*
 * Finds which processes hold a socket by matching its inode against the descriptor links under
 * /proc, and picks ping sockets out of the kernel's icmp tables. holders() tries the cheap answers
 * first, the cache and then a few likely processes, and falls back to reading all of /proc. Both
 * ways go through scanProcess(), which fills holders_ by way of record(). A link can change right
 * after it was read, so cached holders are checked again with stillHolds() before they are
 * returned. The text parsers take their input as arguments and touch no shared state.
 */
#include "platform/linux/live/kernel/proc_socket_holders.h"

#include <dirent.h>
#include <fcntl.h>
#include <netinet/in.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>
#include <utility>

#include "common/plist_reader.h"

namespace tey {

namespace {

// The cache is the last full read of /proc (plus the few processes read since), replaced by
// the next one at most this old: it follows the machine's sockets and cannot grow without end.
constexpr auto kRescanAge = std::chrono::seconds(1);
// Checked on entry to holders(), so one full read can go past it until the next call.
constexpr std::size_t kMaxCachedSockets = 65536;

// The text of a small /proc file; empty when it cannot be read.
std::string readSmall(const char* path) {
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return {};
  auto read = readOpenFile(fd, 1u << 20);
  ::close(fd);
  return std::move(read.bytes).value_or("");
}

}  // namespace

std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with("]")) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  // The largest 64-bit number has 20 digits; longer text cannot be an inode.
  if (link.empty() || link.size() > 20) return std::nullopt;
  std::uint64_t inode = 0;
  for (const char c : link) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, since unsigned overflow would wrap silently into another socket's
    // number. With 1844674407370955161 read so far, a last digit of 5 still fits and 6 is refused.
    if (inode > (UINT64_MAX - digit) / 10) return std::nullopt;
    inode = inode * 10 + digit;
  }
  return inode;
}

std::vector<std::uint64_t> socketInodesOfRing(std::string_view fdinfo) {
  // After "UserFiles:", one line per registered file: "    3: socket:[123]".
  std::vector<std::uint64_t> sockets;
  const auto files = fdinfo.find("UserFiles:");
  if (files == std::string_view::npos) return sockets;
  std::string_view rest = fdinfo.substr(files);
  // Skips the heading line. Without a newline, npos + 1 wraps to 0 and nothing is removed; the
  // loop then meets the heading itself and stops at its letters.
  rest.remove_prefix(std::min(rest.size(), rest.find('\n') + 1));
  while (!rest.empty()) {
    const auto end = std::min(rest.size(), rest.find('\n'));
    std::string_view line = rest.substr(0, end);
    rest.remove_prefix(std::min(rest.size(), end + 1));
    const auto colon = line.find(':');
    if (colon == std::string_view::npos) break;
    const auto index = line.substr(0, colon);
    // A line that does not start with a slot number belongs to the next section, so the table has
    // ended.
    if (index.find_first_not_of(" \t0123456789") != std::string_view::npos) break;
    line.remove_prefix(colon + 1);
    while (!line.empty() && (line.front() == ' ' || line.front() == '\t')) line.remove_prefix(1);
    if (const auto inode = socketInodeOfLink(line)) sockets.push_back(*inode);
  }
  return sockets;
}

std::optional<SocketIdentity> pingSocket(std::string_view table, int family,
                                         const std::array<std::uint8_t, 16>& localAddress,
                                         std::uint16_t identifier) {
  // "  sl  local_address rem_address   st tx_queue rx_queue tr tm->when retrnsmt   uid  timeout
  // inode ...": addresses are 32-bit words in hex, each as the machine stores it.
  const std::size_t words = family == AF_INET ? 1 : 4;
  // The first line holds the column titles and is skipped.
  bool header = true;
  while (!table.empty()) {
    const auto end = std::min(table.size(), table.find('\n'));
    const std::string line(table.substr(0, end));
    table.remove_prefix(std::min(table.size(), end + 1));
    if (std::exchange(header, false)) continue;
    char local[40] = {};
    unsigned port = 0;
    unsigned uid = 0;
    unsigned long long inode = 0;
    // The starred columns are read but not counted, so a full match gives 4. The width 39 leaves
    // room for the terminator in local. The identifier stands where a port would, in hex: 04D2 is
    // 1234.
    if (std::sscanf(line.c_str(), " %*u: %39[0-9A-Fa-f]:%x %*s %*x %*s %*s %*s %u %*d %llu", local,
                    &port, &uid, &inode) != 4 ||
        std::strlen(local) != words * 8 || port != identifier) {
      continue;
    }
    std::array<std::uint8_t, 16> address{};
    for (std::size_t w = 0; w < words; ++w) {
      const std::uint32_t word = static_cast<std::uint32_t>(
          std::strtoul(std::string(local + w * 8, 8).c_str(), nullptr, 16));
      std::memcpy(address.data() + w * 4, &word, 4);
    }
    const bool any = std::all_of(address.begin(), address.begin() + words * 4,
                                 [](std::uint8_t b) { return b == 0; });
    // The first matching line wins, so a wildcard socket listed earlier is taken before an exact
    // one further down.
    if (any || std::equal(address.begin(), address.begin() + words * 4, localAddress.begin())) {
      return SocketIdentity{inode, {}, static_cast<uid_t>(uid)};
    }
  }
  return std::nullopt;
}

// For a ping socket localPort carries the echo identifier. A table that cannot be read is empty
// text and gives no socket.
std::optional<SocketIdentity> findPingSocket(const ConnectionEnds& ends) {
  return pingSocket(readSmall(ends.family == AF_INET ? "/proc/net/icmp" : "/proc/net/icmp6"),
                    ends.family, ends.localAddress, ends.localPort);
}

// Inode numbers can be used again, so a later socket must inherit neither the old holders nor a
// recorded miss.
void ProcSocketHolders::forget(std::uint64_t inode) {
  holders_.erase(inode);
  misses_.erase(inode);
}

// Empties the cache before reading, so holders that are gone do not linger. The time is set at the
// start, even when /proc cannot be opened. Inode 0 tells scanProcess() that no particular socket
// is sought.
void ProcSocketHolders::rescan() {
  holders_.clear();
  lastRescan_ = std::chrono::steady_clock::now();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Keeps the folders that are wholly a number; names such as "self" or "net" fail the test.
    if (pid > 0 && *end == '\0') scanProcess(static_cast<pid_t>(pid), 0);
  }
  ::closedir(proc);
}

// A process can be scanned again while its earlier entries are still cached, so a holder already
// listed is not added twice.
void ProcSocketHolders::record(std::uint64_t socketInode, const Holder& holder) {
  auto& known = holders_[socketInode];
  const bool listed = std::any_of(known.begin(), known.end(), [&](const Holder& h) {
    return h.pid == holder.pid && h.fd == holder.fd && h.task == holder.task;
  });
  if (!listed) known.push_back(holder);
}

namespace {

std::string ringInfoPath(pid_t pid, pid_t task, int fd) {
  char path[96];
  if (task != 0) {
    std::snprintf(path, sizeof(path), "/proc/%d/task/%d/fdinfo/%d", static_cast<int>(pid),
                  static_cast<int>(task), fd);
  } else {
    std::snprintf(path, sizeof(path), "/proc/%d/fdinfo/%d", static_cast<int>(pid), fd);
  }
  return path;
}

}  // namespace

// The result says whether the folder showed at least one descriptor, not whether the socket was
// there. That goes into found, which is set but not cleared here, so it adds up over several
// calls.
bool ProcSocketHolders::scanDescriptors(pid_t pid, pid_t task, std::uint64_t inode, bool& found,
                                        std::vector<std::uint64_t>* seen) {
  char fdDir[64];
  if (task != 0) {
    std::snprintf(fdDir, sizeof(fdDir), "/proc/%d/task/%d/fd", static_cast<int>(pid),
                  static_cast<int>(task));
  } else {
    std::snprintf(fdDir, sizeof(fdDir), "/proc/%d/fd", static_cast<int>(pid));
  }
  DIR* fds = ::opendir(fdDir);
  if (fds == nullptr) return false;
  bool any = false;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    any = true;
    char target[64];
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof(target));
    if (n <= 0) continue;
    // readlinkat() does not terminate the text, so its length comes from n.
    const std::string_view link(target, static_cast<std::size_t>(n));
    const int number = std::atoi(fd->d_name);
    if (link == "anon_inode:[io_uring]") {
      for (const auto ringSocket :
           socketInodesOfRing(readSmall(ringInfoPath(pid, task, number).c_str()))) {
        // The holder is kept under the ring's own descriptor number, because the socket may have
        // none in this process.
        record(ringSocket, {pid, number, task, true});
        if (seen) seen->push_back(ringSocket);
        found = found || ringSocket == inode;
      }
      continue;
    }
    const auto socketInode = socketInodeOfLink(link);
    if (!socketInode) continue;
    record(*socketInode, {pid, number, task, false});
    if (seen) seen->push_back(*socketInode);
    found = found || *socketInode == inode;
  }
  ::closedir(fds);
  return any;
}

bool ProcSocketHolders::scanProcess(pid_t pid, std::uint64_t inode,
                                    std::vector<std::uint64_t>* seen) {
  bool found = false;
  if (scanDescriptors(pid, 0, inode, found, seen)) return found;
  // No descriptors seen through the process: its first thread has ended (they went with it)
  // while others go on, each showing the table they share.
  char taskDir[64];
  std::snprintf(taskDir, sizeof(taskDir), "/proc/%d/task", static_cast<int>(pid));
  DIR* tasks = ::opendir(taskDir);
  if (tasks == nullptr) return false;
  while (const dirent* task = ::readdir(tasks)) {
    char* end = nullptr;
    const long tid = std::strtol(task->d_name, &end, 10);
    if (tid <= 0 || *end != '\0' || tid == pid) continue;
    if (scanDescriptors(pid, static_cast<pid_t>(tid), inode, found, seen)) break;
  }
  ::closedir(tasks);
  return found;
}

// A socket held at two descriptors appears twice in the result.
std::vector<std::uint64_t> ProcSocketHolders::socketsOf(pid_t pid) {
  std::vector<std::uint64_t> sockets;
  scanProcess(pid, 0, &sockets);
  return sockets;
}

// Reads the recorded place again, since a descriptor number may have been closed and given to
// something else. For a ring the whole table is read again.
bool ProcSocketHolders::stillHolds(const Holder& holder, std::uint64_t inode) {
  if (holder.ring) {
    const auto sockets =
        socketInodesOfRing(readSmall(ringInfoPath(holder.pid, holder.task, holder.fd).c_str()));
    return std::find(sockets.begin(), sockets.end(), inode) != sockets.end();
  }
  char link[96];
  if (holder.task != 0) {
    std::snprintf(link, sizeof(link), "/proc/%d/task/%d/fd/%d", static_cast<int>(holder.pid),
                  static_cast<int>(holder.task), holder.fd);
  } else {
    std::snprintf(link, sizeof(link), "/proc/%d/fd/%d", static_cast<int>(holder.pid), holder.fd);
  }
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof(target));
  if (n <= 0) return false;
  const auto found = socketInodeOfLink(std::string_view(target, static_cast<std::size_t>(n)));
  return found && *found == inode;
}

std::vector<pid_t> ProcSocketHolders::holders(std::uint64_t inode, bool forceScan, bool newSocket,
                                              const std::function<bool()>& stillOpen,
                                              const std::vector<pid_t>& candidates) {
  std::vector<pid_t> pids;
  if (inode == 0) return pids;  // orphaned, e.g. closing
  // Where no full read renews it at least once a second, the cache is bounded here; what it
  // forgets is read again.
  if (holders_.size() > kMaxCachedSockets) holders_.clear();
  const auto now = std::chrono::steady_clock::now();
  // Fills pids from the cache after dropping holders that let go. An entry left empty is erased,
  // so false means that nothing usable is cached.
  const auto collect = [&]() -> bool {
    pids.clear();
    const auto found = holders_.find(inode);
    if (found == holders_.end()) return false;
    std::erase_if(found->second, [&](const Holder& h) { return !stillHolds(h, inode); });
    for (const auto& h : found->second) {
      if (std::find(pids.begin(), pids.end(), h.pid) == pids.end()) pids.push_back(h.pid);
    }
    if (pids.empty()) holders_.erase(found);
    return !pids.empty();
  };
  // The first holder's process goes to the front of the recent owners, its number first.
  const auto remember = [&] {
    // Needs a cached entry with at least one holder, so it is called after collect() succeeded or
    // the entry was just written.
    const Holder& first = holders_.at(inode).front();
    auto owner = std::find_if(recentOwners_.begin(), recentOwners_.end(),
                              [&](const RecentOwner& o) { return o.pid == first.pid; });
    RecentOwner moved =
        owner != recentOwners_.end() ? std::move(*owner) : RecentOwner{first.pid, {}};
    if (owner != recentOwners_.end()) recentOwners_.erase(owner);
    std::erase(moved.fds, first.fd);
    moved.fds.insert(moved.fds.begin(), first.fd);
    // Keeps the four latest numbers: 7, 9, 12, 15 followed by a socket at 20 becomes 20, 7, 9, 12.
    if (moved.fds.size() > 4) moved.fds.pop_back();
    recentOwners_.insert(recentOwners_.begin(), std::move(moved));
    if (recentOwners_.size() > 8) recentOwners_.pop_back();
  };
  const bool stale = followSharing_ && now - lastRescan_ > kRescanAge;
  // Decides whether the shortcuts may answer. With sharing followed and the last full read 1.5
  // seconds old, a known socket goes straight to a new full read, while a new one still tries the
  // shortcuts.
  const bool recentWill = !forceScan && (newSocket || !stale);
  if (recentWill && collect()) return pids;
  if (recentWill) {
    for (const pid_t pid : candidates) {
      if (scanProcess(pid, inode) && collect()) {
        remember();
        return pids;
      }
    }
    for (const auto& owner : recentOwners_) {
      for (const int fd : owner.fds) {
        // Tests an ordinary descriptor of the process itself; a socket in a ring or seen through a
        // thread fails here and is left to the scan below.
        if (!stillHolds({owner.pid, fd}, inode)) continue;
        holders_[inode] = {{owner.pid, fd}};  // just checked: no second readlink
        pids = {owner.pid};
        // remember() reorders the list being walked, so the loop has to be left right after it.
        remember();
        return pids;
      }
    }
    for (std::size_t i = 0; i < recentOwners_.size(); ++i) {
      if (scanProcess(recentOwners_[i].pid, inode) && collect()) {
        remember();
        return pids;
      }
    }
    // Asked after the candidates and recent owners, so a recent miss holds back the full read but
    // not those cheaper tries.
    if (const auto missed = misses_.find(inode);
        missed != misses_.end() && now - missed->second < kRescanAge) {
      return pids;
    }
  }
  // A closed socket returns an empty list, and no miss is recorded for it.
  if (stillOpen && !stillOpen()) return pids;
  rescan();
  if (collect()) {
    misses_.erase(inode);
    remember();
    return pids;
  }
  // Bounds the record of misses. Clearing it costs at worst some full reads sooner than needed.
  if (misses_.size() > 4096) misses_.clear();
  // Uses the time taken on entry, so the second of waiting includes the time the full read took.
  misses_[inode] = now;
  return pids;
}

}  // namespace tey
