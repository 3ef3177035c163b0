/*
 * Finds the process behind a connection in two steps: a sock_diag query turns the connection's
 * ends into a socket inode and cookie, and the links under /proc/PID/fd lead from the inode to a
 * process. Owner lookups go from cheap to costly: the owners_ map, the processes found most
 * recently, then a scan of all processes, with misses_ holding back repeated scans.
 * destroySocket() reuses the query with an identity found earlier to abort that socket.
 */
#include "platform/socket_owner.h"

#include <dirent.h>
#include <libmnl/libmnl.h>
#include <linux/inet_diag.h>
#include <linux/sock_diag.h>
#include <netinet/in.h>
#include <unistd.h>

#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string>

namespace tey {

SocketOwnerFinder::SocketOwnerFinder() {
  socket_ = mnl_socket_open(NETLINK_SOCK_DIAG);
  // A failed bind leaves socket_ null, so the destructor does not close it a second time.
  if (socket_ != nullptr && mnl_socket_bind(socket_, 0, MNL_SOCKET_AUTOPID) < 0) {
    mnl_socket_close(socket_);
    socket_ = nullptr;
  }
}

SocketOwnerFinder::~SocketOwnerFinder() {
  if (socket_ != nullptr) mnl_socket_close(socket_);
}

// Sends one request and reads one reply. A lookup returns the identity the kernel reports; a
// destroy returns the identity passed in, merely as a sign of success.
std::optional<SocketIdentity> SocketOwnerFinder::query(const ConnectionEnds& ends, bool swapEnds,
                                                       int type, const SocketIdentity* identity) {
  char buffer[8192];
  nlmsghdr* request = mnl_nlmsg_put_header(buffer);
  request->nlmsg_type = static_cast<std::uint16_t>(type);
  // A lookup is answered by the socket's own message, but a successful destroy has nothing to
  // return, so it must ask for an acknowledgement.
  request->nlmsg_flags = NLM_F_REQUEST | (type == SOCK_DESTROY ? NLM_F_ACK : 0);
  request->nlmsg_seq = ++sequence_;
  auto* diag =
      static_cast<inet_diag_req_v2*>(mnl_nlmsg_put_extra_header(request, sizeof(inet_diag_req_v2)));
  diag->sdiag_family = static_cast<std::uint8_t>(ends.family);
  diag->sdiag_protocol = static_cast<std::uint8_t>(ends.protocol);
  diag->idiag_states = ~0u;
  // For IPv4 the other 12 bytes stay zero, as libmnl clears the extra header.
  const std::size_t addressBytes = ends.family == AF_INET ? 4 : 16;
  const auto& first = swapEnds ? ends.remoteAddress : ends.localAddress;
  const auto& second = swapEnds ? ends.localAddress : ends.remoteAddress;
  std::memcpy(diag->id.idiag_src, first.data(), addressBytes);
  std::memcpy(diag->id.idiag_dst, second.data(), addressBytes);
  diag->id.idiag_sport = htons(swapEnds ? ends.remotePort : ends.localPort);
  diag->id.idiag_dport = htons(swapEnds ? ends.localPort : ends.remotePort);
  // Without an identity any socket with these ends matches. With one, the cookie makes the kernel
  // refuse a different socket that has since taken the same ends.
  diag->id.idiag_cookie[0] = identity ? identity->cookie[0] : INET_DIAG_NOCOOKIE;
  diag->id.idiag_cookie[1] = identity ? identity->cookie[1] : INET_DIAG_NOCOOKIE;
  if (mnl_socket_sendto(socket_, request, request->nlmsg_len) < 0) return std::nullopt;

  const auto ret = mnl_socket_recvfrom(socket_, buffer, sizeof(buffer));
  if (ret <= 0) return std::nullopt;
  const auto* reply = reinterpret_cast<const nlmsghdr*>(buffer);
  if (!mnl_nlmsg_ok(reply, static_cast<int>(ret)) || reply->nlmsg_type == NLMSG_ERROR) {
    if (type == SOCK_DESTROY && reply->nlmsg_type == NLMSG_ERROR) {
      const auto* error = static_cast<const nlmsgerr*>(mnl_nlmsg_get_payload(reply));
      // Netlink acknowledges with an error message whose code is 0, so this is the success case.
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
  if (auto found = query(ends, udp, SOCK_DIAG_BY_FAMILY, nullptr)) return found;
  // A second try with the ends in the other order; the port check in query() rejects a reply whose
  // local end is not ours.
  return query(ends, !udp, SOCK_DIAG_BY_FAMILY, nullptr);
}

// Trying both orders cannot hit another socket, since the cookie has to match as well.
bool SocketOwnerFinder::destroySocket(const ConnectionEnds& ends, const SocketIdentity& socket) {
  if (!ok()) return false;
  const bool udp = ends.protocol == IPPROTO_UDP;
  return query(ends, udp, SOCK_DESTROY, &socket).has_value() ||
         query(ends, !udp, SOCK_DESTROY, &socket).has_value();
}

// Starts from an empty map, so inodes of closed sockets do not linger and point to the wrong
// process.
void SocketOwnerFinder::rescan() {
  owners_.clear();
  DIR* proc = ::opendir("/proc");
  if (proc == nullptr) return;
  while (const dirent* entry = ::readdir(proc)) {
    char* end = nullptr;
    const long pid = std::strtol(entry->d_name, &end, 10);
    // Takes only names that are numbers to the end: "123" is scanned, "self" and "12ab" are not.
    // The inode 0 means that nothing is searched for; the call just fills owners_.
    if (pid > 0 && *end == '\0') scanProcess(static_cast<pid_t>(pid), 0);
  }
  ::closedir(proc);
}

// Adds the sockets of one process to owners_ and tells whether inode is among them. A process that
// has ended or may not be read counts as not holding it.
bool SocketOwnerFinder::scanProcess(pid_t pid, std::uint64_t inode) {
  const std::string fdDir = "/proc/" + std::to_string(pid) + "/fd";
  DIR* fds = ::opendir(fdDir.c_str());
  if (fds == nullptr) return false;
  bool found = false;
  while (const dirent* fd = ::readdir(fds)) {
    if (fd->d_name[0] == '.') continue;
    char target[64];
    const std::string link = fdDir + "/" + fd->d_name;
    // readlink() adds no terminator, so one byte is kept free for it.
    const ssize_t n = ::readlink(link.c_str(), target, sizeof(target) - 1);
    if (n <= 0) continue;
    target[n] = '\0';
    unsigned long long socketInode = 0;
    // Only sockets have this form: "socket:[12345]" yields 12345, while files and pipes do not
    // match.
    if (std::sscanf(target, "socket:[%llu]", &socketInode) == 1) {
      owners_.emplace(socketInode, pid);  // the first holder found owns a shared socket
      found = found || socketInode == inode;
    }
  }
  ::closedir(fds);
  return found;
}

std::optional<pid_t> SocketOwnerFinder::owningProcess(std::uint64_t inode) {
  if (inode == 0) return std::nullopt;  // orphaned, e.g. closing
  auto found = owners_.find(inode);
  if (found != owners_.end()) return found->second;
  // A process that just opened one connection often opens more, and looking at up to 8 of them is
  // far cheaper than a scan of /proc.
  for (const pid_t pid : recentOwners_) {
    if (scanProcess(pid, inode)) return pid;
  }
  // A miss is a socket born since the last scan: scan again. A socket that no process holds
  // is remembered for a while, so its packets do not each rescan.
  const auto now = std::chrono::steady_clock::now();
  if (const auto missed = misses_.find(inode);
      missed != misses_.end() && now - missed->second < std::chrono::seconds(1)) {
    return std::nullopt;
  }
  rescan();
  found = owners_.find(inode);
  if (found != owners_.end()) {
    // Removing the process before putting it in front keeps the list free of duplicates and
    // ordered by latest use, so the one dropped at the end is the oldest.
    std::erase(recentOwners_, found->second);
    recentOwners_.insert(recentOwners_.begin(), found->second);
    if (recentOwners_.size() > 8) recentOwners_.pop_back();
    return found->second;
  }
  // Bounds the memory; emptying the map costs no more than some extra scans.
  if (misses_.size() > 4096) misses_.clear();
  misses_[inode] = now;
  return std::nullopt;
}

}  // namespace tey
