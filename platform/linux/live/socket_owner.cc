/*
 * Finds the processes that hold a socket by matching its inode against the descriptor links under
 * /proc. findSocket() turns a connection's ends into an inode, and holders() turns the inode into
 * pids, going from cheap to costly: the cached map, the descriptors and processes that owned
 * sockets lately, then a read of all of /proc. Cached holders are checked against /proc before
 * they are returned. A second netlink socket tells of destroyed sockets through readClosed(), and
 * forget() drops what is cached for an inode. The methods share these maps without a lock.
 */
#include "platform/linux/live/socket_owner.h"

#include <arpa/inet.h>
#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tey {

namespace {

// The cache is the last full read of /proc (plus the few processes read since), replaced by
// the next one at most this old: it follows the machine's sockets and cannot grow without end.
constexpr auto kRescanAge = std::chrono::seconds(1);

}  // namespace

// Turns "socket:[12345]" into 12345. Links to files, pipes and the like, an empty number and
// anything but decimal digits give nullopt.
std::optional<std::uint64_t> socketInodeOfLink(std::string_view link) {
  constexpr std::string_view kPrefix = "socket:[";
  if (!link.starts_with(kPrefix) || !link.ends_with("]")) return std::nullopt;
  link.remove_prefix(kPrefix.size());
  link.remove_suffix(1);
  // The largest 64-bit number, 18446744073709551615, has 20 digits, so a longer one cannot fit.
  if (link.empty() || link.size() > 20) return std::nullopt;
  std::uint64_t inode = 0;
  for (const char c : link) {
    if (c < '0' || c > '9') return std::nullopt;
    const std::uint64_t digit = static_cast<std::uint64_t>(c - '0');
    // Tests before multiplying, as the product could wrap. With 1844674407370955161 read so far, a
    // next digit of 5 gives exactly the maximum and passes, while for 6 the limit drops to
    // 1844674407370955160 and the link is refused.
    if (inode > (UINT64_MAX - digit) / 10) return std::nullopt;
    inode = inode * 10 + digit;
  }
  return inode;
}

SocketOwnerFinder::SocketOwnerFinder() {
  // This socket joins no multicast group and carries only requests and their replies; the notices
  // of closed sockets get their own, so that query() never takes one for its reply.
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  if (socket_ != nullptr && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
  // Every TCP and UDP socket of this namespace, IPv4 and IPv6, as it is destroyed.
  closed_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  // The bind takes a bit mask in which group n is bit n - 1: group 3, for example, is 1 << 2 = 4.
  const unsigned groups =
      1u << (SKNLGRP_INET_TCP_DESTROY - 1) | 1u << (SKNLGRP_INET_UDP_DESTROY - 1) |
      1u << (SKNLGRP_INET6_TCP_DESTROY - 1) | 1u << (SKNLGRP_INET6_UDP_DESTROY - 1);
  if (closed_ != nullptr && mnl_socket_bind(closed_, groups, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(closed_);
    closed_ = nullptr;
  }
  if (closed_ != nullptr) {
    // Asks for 4 MiB, so that a burst of closing sockets can wait between two reads. The forced
    // form may exceed the system's limit but needs privilege; a refusal is ignored and the default
    // size stays.
    const int bytes = 4 << 20;
    ::setsockopt(mnl_socket_get_fd(closed_), SOL_SOCKET, SO_RCVBUFFORCE, &bytes, sizeof(bytes));
  }
}

SocketOwnerFinder::~SocketOwnerFinder() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
  if (closed_ != nullptr) mnl_socket_close(closed_);
}

int SocketOwnerFinder::closedFd() const { return closed_ ? mnl_socket_get_fd(closed_) : -1; }

void SocketOwnerFinder::readClosed(
    const std::function<void(const ConnectionEnds&, std::uint64_t inode)>& onClosed) {
  if (closed_ == nullptr) return;
  alignas(nlmsghdr) char buffer[16384];
  for (;;) {
    const ssize_t n = ::recv(mnl_socket_get_fd(closed_), buffer, sizeof(buffer), MSG_DONTWAIT);
    if (n < 0) {
      // The kernel dropped notices because the receive buffer was full. The loss is counted and
      // reading goes on, since notices may still be queued; another error, such as EAGAIN on an
      // empty queue, ends the loop.
      if (errno == ENOBUFS) {
        ++closedOverruns_;
        continue;
      }
      return;
    }
    int left = static_cast<int>(n);
    for (auto* nlh = reinterpret_cast<const nlmsghdr*>(buffer); mnl_nlmsg_ok(nlh, left);
         nlh = mnl_nlmsg_next(nlh, &left)) {
      // The length is checked before the cast, so a message too short for the fixed part is
      // skipped instead of read past its end.
      if (nlh->nlmsg_type != SOCK_DIAG_BY_FAMILY ||
          mnl_nlmsg_get_payload_len(nlh) < sizeof(inet_diag_msg)) {
        continue;
      }
      const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(nlh));
      ConnectionEnds ends;
      ends.family = message->idiag_family;
      ends.protocol = 0;  // told by an attribute below, when the kernel gives it
      // Attributes follow the fixed part, so parsing starts behind it. If none names the protocol,
      // the callback gets the ends with protocol 0.
      mnl_attr_parse(
          nlh, sizeof(inet_diag_msg),
          [](const nlattr* attr, void* data) {
            if (mnl_attr_get_type(attr) == INET_DIAG_PROTOCOL) {
              static_cast<ConnectionEnds*>(data)->protocol = mnl_attr_get_u8(attr);
            }
            return static_cast<int>(MNL_CB_OK);
          },
          &ends);
      const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
      std::memcpy(ends.localAddress.data(), message->id.idiag_src, addressBytes);
      std::memcpy(ends.remoteAddress.data(), message->id.idiag_dst, addressBytes);
      ends.localPort = ntohs(message->id.idiag_sport);
      ends.remotePort = ntohs(message->id.idiag_dport);
      onClosed(ends, message->idiag_inode);
    }
  }
}

// Inode numbers are used again: a holder or a miss left behind would be applied to the next socket
// with this number, and a miss would hold back its full scan for up to a second. The recent owners
// are stored by pid and descriptor, so they can stay.
void SocketOwnerFinder::forget(std::uint64_t inode) {
  holders_.erase(inode);
  misses_.erase(inode);
}

std::optional<SocketIdentity> SocketOwnerFinder::query(const ConnectionEnds& ends, bool swapEnds,
                                                       int type, const SocketIdentity* identity) {
  char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = static_cast<std::uint16_t>(type);
  request->nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
  request->nlmsg_seq = ++sequence_;
  auto* diag =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  diag->sdiag_family = static_cast<std::uint8_t>(ends.family);
  diag->sdiag_protocol = static_cast<std::uint8_t>(ends.protocol);
  diag->idiag_states = ~0u;
  const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
  const auto& first = swapEnds ? ends.remoteAddress : ends.localAddress;
  const auto& second = swapEnds ? ends.localAddress : ends.remoteAddress;
  std::memcpy(diag->id.idiag_src, first.data(), addressBytes);
  std::memcpy(diag->id.idiag_dst, second.data(), addressBytes);
  diag->id.idiag_sport = htons(swapEnds ? ends.remotePort : ends.localPort);
  diag->id.idiag_dport = htons(swapEnds ? ends.localPort : ends.remotePort);
  // The cookie limits a destroy to the socket found earlier, even if another one has the same ends
  // by now; a lookup has none to compare.
  diag->id.idiag_cookie[0] = identity ? identity->cookie[0] : INET_DIAG_NOCOOKIE;
  diag->id.idiag_cookie[1] = identity ? identity->cookie[1] : INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return std::nullopt;

  const auto ret = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
  if (ret <= 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!mnl_nlmsg_ok(reply, static_cast<int>(ret)) || reply->nlmsg_type == NLMSG_ERROR) {
    // A destroy is answered by an error message in both cases, and code 0 in it means done.
    if (type == SOCK_DESTROY && reply->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
      if (error->error == 0) return identity ? std::optional(*identity) : std::nullopt;
    }
    return std::nullopt;
  }
  const auto* message = static_cast<const inet_diag_msg*>(mnl_nlmsg_get_payload(reply));
  // The socket's own view: its source is the local end.
  if (ntohs(message->id.idiag_sport) != ends.localPort) return std::nullopt;
  SocketIdentity found;
  found.inode = message->idiag_inode;
  found.cookie = {message->id.idiag_cookie[0], message->id.idiag_cookie[1]};
  return found;
}

std::optional<SocketIdentity> SocketOwnerFinder::findSocket(const ConnectionEnds& ends) {
  if (!ok()) return std::nullopt;
  // TCP names the local end as source; the UDP lookup takes them the other way round.
  const bool udp = ends.protocol == IPPROTO_UDP;
  // The second try, with the ends swapped, costs another round trip and is made only when the
  // first finds nothing.
  if (auto found = query(ends, udp, SOCK_DIAG_BY_FAMILY, nullptr)) return found;
  return query(ends, !udp, SOCK_DIAG_BY_FAMILY, nullptr);
}

bool SocketOwnerFinder::destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) {
  if (!ok()) return false;
  const bool udp = ends.protocol == IPPROTO_UDP;
  return query(ends, udp, SOCK_DESTROY, &socket).has_value() ||
         query(ends, !udp, SOCK_DESTROY, &socket).has_value();
}

void SocketOwnerFinder::rescan() {
  holders_.clear();
  // Set before the reading starts, so the age covers the scan itself, and set even when /proc
  // cannot be opened, so a failed attempt counts as a scan too.
  lastRescan_ = std::chrono::steady_clock::now();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Only names that are numbers to their end are processes; "self" or "meminfo" are passed over.
    // No inode is searched for here, so 0 is given and the result is unused.
    if (pid > 0 && *end == '\0') scanProcess(static_cast<pid_t>(pid), 0);
  }
  ::closedir(proc);
}

// Adds every socket the process holds to the map, not just the one asked for, so later questions
// about its other sockets can be answered from the cache. Returns whether the given inode was
// among them; false as well when the process is gone or its folder may not be read.
bool SocketOwnerFinder::scanProcess(pid_t pid, std::uint64_t inode) {
  char fdDir[64];
  std::snprintf(fdDir, sizeof(fdDir), "/proc/%d/fd", static_cast<int>(pid));
  DIR* fds = ::opendir(fdDir);
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    // The link is not null-terminated, so its length is passed on. 64 bytes are enough, as a
    // socket link has at most 29 characters.
    const ssize_t n = ::readlinkat(::dirfd(fds), fd->d_name, target, sizeof(target));
    if (n <= 0) continue;
    const auto socketInode =
        socketInodeOfLink(std::string_view(target, static_cast<std::size_t>(n)));
    if (!socketInode) continue;
    auto& known = holders_[*socketInode];
    const int number = std::atoi(fd->d_name);
    // A process can be read again between two full scans, which would otherwise list the same
    // descriptor twice.
    const bool listed = std::any_of(known.begin(), known.end(), [&](const Holder& h) {
      return h.pid == pid && h.fd == number;
    });
    if (!listed) known.push_back({pid, number});
    found = found || *socketInode == inode;
  }
  ::closedir(fds);
  return found;
}

bool SocketOwnerFinder::stillHolds(const Holder& holder, std::uint64_t inode) {
  char link[64];
  std::snprintf(link, sizeof(link), "/proc/%d/fd/%d", static_cast<int>(holder.pid), holder.fd);
  char target[64];
  const ssize_t n = ::readlink(link, target, sizeof(target));
  if (n <= 0) return false;
  // That the descriptor exists is not enough: its number may have been given to another file or
  // socket since, so the inode has to match.
  const auto found = socketInodeOfLink(std::string_view(target, static_cast<std::size_t>(n)));
  return found && *found == inode;
}

std::vector<pid_t> SocketOwnerFinder::holders(std::uint64_t inode, bool forceScan, bool newSocket) {
  std::vector<pid_t> pids;
  if (inode == 0) return pids;  // orphaned, e.g. closing
  const auto now = std::chrono::steady_clock::now();
  const auto collect = [&]() -> bool {
    pids.clear();
    const auto found = holders_.find(inode);
    if (found == holders_.end()) return false;
    // Each cached holder costs one readlink here. Those that closed the descriptor are dropped,
    // and an entry left without holders is removed, so remember() finds at least one after a
    // success.
    std::erase_if(found->second, [&](const Holder& h) { return !stillHolds(h, inode); });
    for (const auto& h : found->second) {
      // A process holding the socket through several descriptors is listed once.
      if (std::find(pids.begin(), pids.end(), h.pid) == pids.end()) pids.push_back(h.pid);
    }
    if (pids.empty()) holders_.erase(found);
    return !pids.empty();
  };
  // The first holder's process goes to the front of the recent owners, its number first.
  const auto remember = [&] {
    // Needs a non-empty entry for the inode. With descriptors {5, 6, 7, 8} remembered and 9 found,
    // the list becomes {9, 5, 6, 7}; at most 8 processes with 4 descriptors each are kept, the
    // least recently found falling out.
    const Holder& first = holders_.at(inode).front();
    auto owner = std::find_if(recentOwners_.begin(), recentOwners_.end(),
                              [&](const RecentOwner& o) { return o.pid == first.pid; });
    RecentOwner moved =
        owner != recentOwners_.end() ? std::move(*owner) : RecentOwner{first.pid, {}};
    if (owner != recentOwners_.end()) recentOwners_.erase(owner);
    std::erase(moved.fds, first.fd);
    moved.fds.insert(moved.fds.begin(), first.fd);
    if (moved.fds.size() > 4) moved.fds.pop_back();
    recentOwners_.insert(recentOwners_.begin(), std::move(moved));
    if (recentOwners_.size() > 8) recentOwners_.pop_back();
  };
  const bool stale = now - lastRescan_ > kRescanAge;
  // A new socket cannot be in an old cache, but its owner is probably a recent one, so the short
  // ways are tried even when the cache is stale. Otherwise a stale cache, like forceScan, leads
  // straight to the full scan.
  const bool recentWill = !forceScan && (newSocket || !stale);
  if (recentWill && collect()) return pids;
  if (recentWill) {
    // At most 32 readlinks, which pays off when a program closes and opens sockets under the same
    // descriptor numbers. The answer is then this one process.
    for (const auto& owner : recentOwners_) {
      for (const int fd : owner.fds) {
        if (!stillHolds({owner.pid, fd}, inode)) continue;
        holders_[inode] = {{owner.pid, fd}};  // just checked: no second readlink
        pids = {owner.pid};
        // Rearranges recentOwners_, after which the reference owner is no longer valid; so pids is
        // filled before it and the loop is left right after.
        remember();
        return pids;
      }
    }
    // The next step up in cost: the whole descriptor folder of each recent owner, for a socket
    // under a number not seen before.
    for (std::size_t i = 0; i < recentOwners_.size(); ++i) {
      if (scanProcess(recentOwners_[i].pid, inode) && collect()) {
        remember();
        return pids;
      }
    }
    // A full scan less than a second ago found no holder, so the empty answer is repeated instead
    // of reading all of /proc for each question about the same socket.
    if (const auto missed = misses_.find(inode);
        missed != misses_.end() && now - missed->second < kRescanAge) {
      return pids;
    }
  }
  rescan();
  if (collect()) {
    misses_.erase(inode);
    remember();
    return pids;
  }
  // Keeps the table bounded by emptying it whole; the price is at most one more full scan for an
  // inode that is asked about again.
  if (misses_.size() > 4096) misses_.clear();
  misses_[inode] = now;
  return pids;
}

}  // namespace tey
