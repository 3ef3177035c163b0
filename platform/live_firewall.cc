/*
 * Puts a chain of iptables and ip6tables rules at the head of OUTPUT and INPUT, which acts by
 * itself on connections that carry a verdict mark and hands undecided packets to a netfilter
 * queue. install() clears what an earlier run left, builds the chain with one tool after the other
 * and undoes the work of both if a rule is refused. Each step is a child process started by
 * runQuietly(), whose exit code steers install() and remove().
 */
#include "platform/live_firewall.h"

#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>

extern char** environ;

namespace tey {

// No shell is involved, so arguments need no quoting. True means exit code 0; a program that
// cannot start or is ended by a signal gives false. argv must hold at least the program's name.
bool runQuietly(const std::vector<std::string>& argv, std::string* output) {
  // posix_spawnp takes writable strings: args points into this copy, which must stay unchanged
  // until the call returns.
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
  // Read to the end before waiting: a child with more output than the pipe holds would block and
  // never exit. The end comes only because our own write end is closed above.
  for (ssize_t n; (n = ::read(pipeFds[0], buffer, sizeof(buffer))) > 0;)
    text.append(buffer, static_cast<std::size_t>(n));
  ::close(pipeFds[0]);
  if (output) *output = text;
  if (spawned != 0) return false;
  int status = 0;
  while (::waitpid(pid, &status, 0) < 0) {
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

LiveFirewall::LiveFirewall(int queue)
    : chain_("TEY_FILTER_" + std::to_string(queue)), queue_(queue) {}

LiveFirewall::~LiveFirewall() { remove(); }

void LiveFirewall::remove() {
  // -D takes out one jump per call, hence the loop until it fails. The jumps go first, then the
  // rules, because -X refuses a chain that is still referenced or not empty.
  for (const char* tool : kTools) {
    for (const char* hook : {"OUTPUT", "INPUT"}) {
      while (runQuietly({tool, "-w", "-D", hook, "-j", chain_})) {
      }
    }
    runQuietly({tool, "-w", "-F", chain_});
    runQuietly({tool, "-w", "-X", chain_});
  }
}

bool LiveFirewall::install(std::string& problem) {
  remove();  // leftovers of a run that was killed
  const std::string mask = hex(kMarkMask);
  const auto marked = [&](std::uint32_t mark) { return hex(mark) + "/" + mask; };
  for (const char* tool : kTools) {
    const bool v6 = std::string(tool) == "ip6tables";
    // Order matters. CONNMARK and MARK let the packet go on to the next rule, while RETURN, REJECT
    // and NFQUEUE end its way through the chain. A TCP packet marked as dropped thus has its mark
    // saved, then cleared, and is answered with a reset. The jumps come last, so no traffic enters
    // a half-built chain.
    const std::vector<std::vector<std::string>> rules = {
        {"-N", chain_},
        // Most packets belong to allowed connections: let them go first.
        {"-A", chain_, "-m", "connmark", "--mark", marked(kMarkAllow), "-j", "RETURN"},
        // A verdict marks the packet and sends it round again: keep the mark on the connection.
        {"-A", chain_, "-m", "mark", "!", "--mark", "0x0/" + mask, "-j", "CONNMARK", "--save-mark",
         "--nfmask", mask, "--ctmask", mask},
        // Once the connection holds the mark the packet's copy goes. A packet without a
        // connection keeps it, so the queue recognises it instead of deciding it again.
        {"-A", chain_, "-m", "mark", "--mark", marked(kMarkAllow), "-m", "connmark", "--mark",
         marked(kMarkAllow), "-j", "MARK", "--set-xmark", "0x0/" + mask},
        {"-A", chain_, "-m", "mark", "--mark", marked(kMarkDrop), "-m", "connmark", "--mark",
         marked(kMarkDrop), "-j", "MARK", "--set-xmark", "0x0/" + mask},
        {"-A", chain_, "-m", "conntrack", "--ctstate", "UNTRACKED", "-j", "RETURN"},
        {"-A", chain_, "-m", "connmark", "--mark", marked(kMarkAllow), "-j", "RETURN"},
        {"-A", chain_, "-p", "tcp", "-m", "connmark", "--mark", marked(kMarkDrop), "-j", "REJECT",
         "--reject-with", "tcp-reset"},
        {"-A", chain_, "-m", "connmark", "--mark", marked(kMarkDrop), "-j", "REJECT",
         "--reject-with", v6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"},
        // Watched connections, new ones and ones open before the filter started.
        {"-A", chain_, "-j", "NFQUEUE", "--queue-num", std::to_string(queue_), "--queue-bypass"},
        {"-I", "OUTPUT", "1", "-j", chain_},
        {"-I", "INPUT", "1", "-j", chain_},
    };
    for (const auto& rule : rules) {
      std::vector<std::string> argv = {tool, "-w"};
      argv.insert(argv.end(), rule.begin(), rule.end());
      std::string output;
      if (!runQuietly(argv, &output)) {
        problem = std::string(tool) + " refused a rule: " + output;
        while (!problem.empty() && problem.back() == '\n') problem.pop_back();
        // Also takes out the finished iptables rules when it is ip6tables that refused.
        remove();
        return false;
      }
    }
  }
  return true;
}

}  // namespace tey
