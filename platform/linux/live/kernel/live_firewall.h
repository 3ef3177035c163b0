// The iptables/ip6tables rules that hand connections of this network namespace to a queue.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "platform/linux/live/core/marks.h"
#include "platform/linux/live/kernel/netfilter_netlink.h"

namespace tey {

// Installs a chain TEY_FILTER_<queue> in INPUT and OUTPUT of both address families, replacing
// leftovers of a killed run. Undecided connections go to the queue (spread over queues queue,
// queue + 1, ... when there are several), with bypass, so that traffic passes when no program
// listens; allowed and watched ones pass; dropped ones are reset. A `filter` table that
// iptables-nft made for these rules goes with them when nothing else came to use it.
// Not thread-safe.
class LiveFirewall {
 public:
  explicit LiveFirewall(int queue, int queues = 1);
  ~LiveFirewall();
  LiveFirewall(const LiveFirewall&) = delete;
  LiveFirewall& operator=(const LiveFirewall&) = delete;

  // False with a reason when a rule could not be installed (nothing is left behind then).
  bool install(std::string& problem);
  void remove();
  // Clears our marks from every tracked connection, so that connections decided by an earlier
  // run (stopped, killed or upgraded) are decided again at their next packet: a mark belongs
  // to the run that set it. Answers how many were cleared.
  Expected<std::size_t> clearEarlierMarks() { return netfilter_.clearConnectionMarks(kMarkMask); }
  // How many packets the rules have sent to the queue since install.
  std::optional<std::uint64_t> queuedPackets();

 private:
  std::string chain_;
  std::string counter_;
  int queue_;
  int queues_;
  NetfilterNetlink netfilter_;
  // Per tool: the filter table was not there before install, so removal may take it.
  bool madeTable_[2] = {false, false};
};

// The rules of the chain for one address family, as arguments to iptables or ip6tables.
std::vector<std::vector<std::string>> filterRules(const std::string& chain, int queue, bool v6,
                                                  const std::string& counter, int queues = 1);

// Runs a program with arguments (no shell), quietly; true when it exits 0.
bool runQuietly(const std::vector<std::string>& argv, std::string* output = nullptr);

}  // namespace tey
