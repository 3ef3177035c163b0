#include "platform/linux/live/kernel/live_firewall.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <linux/netfilter.h>
#include <sched.h>
#include <unistd.h>

#include <algorithm>
#include <functional>
#include <thread>

namespace tey {
namespace {

using ::testing::ElementsAre;

using Rule = std::vector<std::string>;

std::ptrdiff_t indexOf(const std::vector<Rule>& rules, const std::string& word) {
  const auto found = std::find_if(rules.begin(), rules.end(), [&](const Rule& rule) {
    return std::find(rule.begin(), rule.end(), word) != rule.end();
  });
  return found - rules.begin();
}

TEST(FilterRules, QueueWhatIsUndecidedAndCountIt) {
  for (const bool v6 : {false, true}) {
    const auto rules = filterRules("TEY_FILTER_7", 7, v6, "tey_queue_7");
    ASSERT_GE(rules.size(), 4u);
    EXPECT_THAT(rules.front(), ElementsAre("-N", "TEY_FILTER_7"));
    // A connection allowed at its sender's socket loses that allowance first when a packet of
    // its ends comes without the socket's mark (another socket took them).
    EXPECT_THAT(rules[1], ElementsAre("-A", "TEY_FILTER_7", "-m", "connmark", "--mark",
                                      "0x00500000/0x00f00000", "-m", "mark", "--mark",
                                      "0x0/0x00f00000", "-m", "conntrack", "--ctdir", "ORIGINAL",
                                      "-j", "CONNMARK", "--set-xmark", "0x0/0x00f00000"));
    // Allowed and watched connections leave at the next rule: their packets never reach the
    // queue.
    EXPECT_THAT(rules[2], ElementsAre("-A", "TEY_FILTER_7", "-m", "connmark", "--mark",
                                      "0x00100000/0x00100000", "-j", "RETURN"));
    EXPECT_EQ(kMarkAllow & kMarkPass, kMarkPass);
    EXPECT_EQ(kMarkWatch & kMarkPass, kMarkPass);
    EXPECT_EQ(kMarkSent & kMarkPass, kMarkPass);
    EXPECT_EQ(kMarkDrop & kMarkPass, 0u);
    // The counter sees exactly what the queue is sent: it comes right before, with no target.
    const auto queue = indexOf(rules, "NFQUEUE");
    EXPECT_THAT(rules[queue], ElementsAre("-A", "TEY_FILTER_7", "-j", "NFQUEUE", "--queue-num", "7",
                                          "--queue-bypass"));
    EXPECT_THAT(rules[queue - 1],
                ElementsAre("-A", "TEY_FILTER_7", "-m", "nfacct", "--nfacct-name", "tey_queue_7"));
    // Dropped connections are refused before they could reach the queue.
    EXPECT_LT(indexOf(rules, "REJECT"), queue);
    EXPECT_NE(indexOf(rules, v6 ? "icmp6-port-unreachable" : "icmp-port-unreachable"),
              static_cast<std::ptrdiff_t>(rules.size()));
    // The hooks jump to the chain only once it is complete.
    EXPECT_THAT(rules[rules.size() - 2], ElementsAre("-I", "OUTPUT", "1", "-j", "TEY_FILTER_7"));
    EXPECT_THAT(rules.back(), ElementsAre("-I", "INPUT", "1", "-j", "TEY_FILTER_7"));
  }
}

TEST(FilterRules, SeveralQueuesShareTheLoad) {
  const auto rules = filterRules("TEY_FILTER_7", 7, false, "tey_queue_7", 4);
  const auto queue = indexOf(rules, "NFQUEUE");
  EXPECT_THAT(rules[queue], ElementsAre("-A", "TEY_FILTER_7", "-j", "NFQUEUE", "--queue-balance",
                                        "7:10", "--queue-bypass"));
}

TEST(RunQuietly, GivesTheOutcomeAndTheProgramsWords) {
  std::string output;
  EXPECT_TRUE(runQuietly({"sh", "-c", "echo said; echo also >&2"}, &output));
  EXPECT_EQ(output, "said\nalso\n");
  EXPECT_FALSE(runQuietly({"sh", "-c", "exit 3"}));
  EXPECT_FALSE(runQuietly({"/nonexistent/program"}, &output));
}

// Runs body on a thread of its own in a new, empty network namespace, so that the rules it
// installs touch nothing of this machine's. Answers why it could not.
std::string inOwnNetworkNamespace(const std::function<void()>& body) {
  std::string why;
  std::thread([&] {
    if (::unshare(CLONE_NEWNET) != 0) {
      why = "cannot make a network namespace";
      return;
    }
    body();
  }).join();
  return why;
}

// iptables-nft makes a `filter` table for the first rule; when the filter made it, it goes with
// the filter's rules, unless by then it holds something of someone else's.
TEST(LiveFirewall, TakesTheFilterTableItMadeAndNothingElse) {
  if (::geteuid() != 0) GTEST_SKIP() << "needs root for netfilter";
  std::string version;
  runQuietly({"iptables", "-V"}, &version);
  if (version.find("nf_tables") == std::string::npos) GTEST_SKIP() << "not iptables-nft";
  struct Case {
    const char* name;
    std::vector<Rule> before;  // iptables commands before the filter starts
    std::vector<Rule> during;  // and while it runs
    bool tableAfter;
  };
  const Case cases[] = {
      {"made by the filter, left empty", {}, {}, false},
      {"there before", {{"-N", "MINE"}, {"-X", "MINE"}}, {}, true},
      {"another's rule came meanwhile", {}, {{"-A", "FORWARD", "-j", "ACCEPT"}}, true},
      {"another's chain came meanwhile", {}, {{"-N", "MINE"}}, true},
      {"another's policy came meanwhile", {}, {{"-P", "FORWARD", "DROP"}}, true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    const auto why = inOwnNetworkNamespace([&] {
      NetfilterNetlink netfilter;
      for (const auto& rule : c.before) {
        Rule argv = {"iptables", "-w"};
        argv.insert(argv.end(), rule.begin(), rule.end());
        ASSERT_TRUE(runQuietly(argv));
      }
      {
        LiveFirewall firewall(7);
        std::string problem;
        ASSERT_TRUE(firewall.install(problem)) << problem;
        EXPECT_EQ(netfilter.tableExists(NFPROTO_IPV4, "filter"), true);
        EXPECT_EQ(netfilter.tableExists(NFPROTO_IPV6, "filter"), true);
        for (const auto& rule : c.during) {
          Rule argv = {"iptables", "-w"};
          argv.insert(argv.end(), rule.begin(), rule.end());
          ASSERT_TRUE(runQuietly(argv));
        }
      }
      EXPECT_EQ(netfilter.tableExists(NFPROTO_IPV4, "filter"), c.tableAfter);
      EXPECT_EQ(netfilter.tableExists(NFPROTO_IPV6, "filter"), false);  // untouched by others
      std::string left;
      runQuietly({"iptables", "-w", "-S"}, &left);
      EXPECT_EQ(left.find("TEY_FILTER"), std::string::npos) << left;
    });
    if (!why.empty()) GTEST_SKIP() << why;
  }
}

}  // namespace
}  // namespace tey
