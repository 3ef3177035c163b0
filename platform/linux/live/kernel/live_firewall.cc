#include "platform/linux/live/kernel/live_firewall.h"

#include <fcntl.h>
#include <linux/netfilter.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

extern char** environ;

namespace tey {

bool runQuietly(const std::vector<std::string>& argv, std::string* output) {
  std::vector<std::string> copy = argv;
  std::vector<char*> args;
  for (auto& a : copy) args.push_back(a.data());
  args.push_back(nullptr);
  int pipeFds[2];
  if (::pipe2(pipeFds, O_CLOEXEC) != 0) return false;
  posix_spawn_file_actions_t actions;
  posix_spawn_file_actions_init(&actions);
  posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 1);
  posix_spawn_file_actions_adddup2(&actions, pipeFds[1], 2);
  pid_t pid = -1;
  const int spawned = ::posix_spawnp(&pid, args[0], &actions, nullptr, args.data(), environ);
  posix_spawn_file_actions_destroy(&actions);
  ::close(pipeFds[1]);
  std::string text;
  char buffer[512];
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  if (output) *output = text;
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
    if (errno != EINTR) return false;
  }
  return WIFEXITED(status) && WEXITSTATUS(status) == 0;
}

namespace {

std::string hex(std::uint32_t value) {
  char text[16];
  std::snprintf(text, sizeof(text), "0x%08x", value);
  return text;
}

const char* const kTools[] = {"iptables", "ip6tables"};

}  // namespace

std::vector<std::vector<std::string>> filterRules(const std::string& chain, int queue, bool v6,
                                                  const std::string& counter, int queues) {
  std::vector<std::string> toQueue = {"-A", chain, "-j", "NFQUEUE"};
  if (queues > 1) {
    toQueue.insert(toQueue.end(), {"--queue-balance", std::to_string(queue) + ":" +
                                                          std::to_string(queue + queues - 1)});
  } else {
    toQueue.insert(toQueue.end(), {"--queue-num", std::to_string(queue)});
  }
  toQueue.push_back("--queue-bypass");
  const std::string mask = hex(kMarkMask);
  const auto marked = [&](std::uint32_t mark) { return hex(mark) + "/" + mask; };
  return {
      {"-N", chain},
      // A connection allowed at its sender's socket, unknown to the filter, is no other
      // socket's: a packet of the same ends without that socket's mark is decided afresh.
      {"-A", chain, "-m", "connmark", "--mark", marked(kMarkSent), "-m", "mark", "--mark",
       "0x0/" + mask, "-m", "conntrack", "--ctdir", "ORIGINAL", "-j", "CONNMARK", "--set-xmark",
       "0x0/" + mask},
      // Most packets belong to allowed or watched connections (both marks have the pass bit):
      // they go first, in the kernel.
      {"-A", chain, "-m", "connmark", "--mark", hex(kMarkPass) + "/" + hex(kMarkPass), "-j",
       "RETURN"},
      // A verdict marks the packet and sends it round again: keep the mark on the connection.
      {"-A", chain, "-m", "mark", "!", "--mark", "0x0/" + mask, "-j", "CONNMARK", "--save-mark",
       "--nfmask", mask, "--ctmask", mask},
      // Once the connection holds the mark the packet's copy goes. A packet without a
      // connection keeps it, so the queue recognises it instead of deciding it again.
      {"-A", chain, "-m", "mark", "--mark", marked(kMarkAllow), "-m", "connmark", "--mark",
       marked(kMarkAllow), "-j", "MARK", "--set-xmark", "0x0/" + mask},
      {"-A", chain, "-m", "mark", "--mark", marked(kMarkWatch), "-m", "connmark", "--mark",
       marked(kMarkWatch), "-j", "MARK", "--set-xmark", "0x0/" + mask},
      {"-A", chain, "-m", "mark", "--mark", marked(kMarkDrop), "-m", "connmark", "--mark",
       marked(kMarkDrop), "-j", "MARK", "--set-xmark", "0x0/" + mask},
      {"-A", chain, "-m", "conntrack", "--ctstate", "UNTRACKED", "-j", "RETURN"},
      {"-A", chain, "-m", "connmark", "--mark", hex(kMarkPass) + "/" + hex(kMarkPass), "-j",
       "RETURN"},
      {"-A", chain, "-p", "tcp", "-m", "connmark", "--mark", marked(kMarkDrop), "-j", "REJECT",
       "--reject-with", "tcp-reset"},
      {"-A", chain, "-m", "connmark", "--mark", marked(kMarkDrop), "-j", "REJECT", "--reject-with",
       v6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"},
      // Counts what is sent to the queue, so that packets that pass without a verdict (the
      // queue full, fail-open) are seen as the difference to what the queue received.
      {"-A", chain, "-m", "nfacct", "--nfacct-name", counter},
      // Watched connections, new ones and ones open before the filter started.
      toQueue,
      {"-I", "OUTPUT", "1", "-j", chain},
      {"-I", "INPUT", "1", "-j", chain},
  };
}

LiveFirewall::LiveFirewall(int queue, int queues)
    : chain_("TEY_FILTER_" + std::to_string(queue)),
      counter_("tey_queue_" + std::to_string(queue)),
      queue_(queue),
      queues_(queues) {}

LiveFirewall::~LiveFirewall() { remove(); }

void LiveFirewall::remove() {
  for (const char* tool : kTools) {
    for (const char* hook : {"OUTPUT", "INPUT"}) {
      while (runQuietly({tool, "-w", "-D", hook, "-j", chain_})) {
      }
    }
    runQuietly({tool, "-w", "-F", chain_});
    runQuietly({tool, "-w", "-X", chain_});
  }
  // Best effort, as for the rules: what stays is reused or removed by the next install.
  (void)netfilter_.deleteCounter(counter_);  // only once no rule uses it
  for (int i = 0; i < 2; ++i) {
    if (!madeTable_[i]) continue;
    madeTable_[i] = false;
    (void)netfilter_.deleteTableIfEmpty(i == 0 ? NFPROTO_IPV4 : NFPROTO_IPV6, "filter");
  }
}

bool LiveFirewall::install(std::string& problem) {
  remove();  // leftovers of a run that was killed
  if (const auto made = netfilter_.createCounter(counter_); !made) {
    problem = made.failure().text();
    return false;
  }
  for (int i = 0; i < 2; ++i) {
    // Under iptables-legacy there is no such table, and none is made.
    madeTable_[i] = netfilter_.tableExists(i == 0 ? NFPROTO_IPV4 : NFPROTO_IPV6, "filter") == false;
  }
  for (const char* tool : kTools) {
    const bool v6 = std::string(tool) == "ip6tables";
    for (const auto& rule : filterRules(chain_, queue_, v6, counter_, queues_)) {
      std::vector<std::string> argv = {tool, "-w"};
      argv.insert(argv.end(), rule.begin(), rule.end());
      std::string output;
      if (!runQuietly(argv, &output)) {
        problem = std::string(tool) + " refused a rule: " + output;
        while (!problem.empty() && problem.back() == '\n') problem.pop_back();
        remove();
        return false;
      }
    }
  }
  return true;
}

std::optional<std::uint64_t> LiveFirewall::queuedPackets() {
  return netfilter_.counterPackets(counter_);
}

}  // namespace tey
