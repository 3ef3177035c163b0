// The live filter's life: its rules go with it, a second one on its queue is refused, a full
// or dead filter fails open, and several queues decide together.
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <thread>

#include "common/testing/cgroup_tree.h"
#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::Clock;
using testing::FailsAsBlocked;
using ::testing::HasSubstr;
using testing::LiveFilterTest;
using testing::LivePath;
using ::testing::Not;
using testing::NsProcess;
using testing::run;
using ::testing::StartsWith;

// Every signal that ends the program takes its rules with it.
TEST_P(LiveFilterTest, EveryStopSignalRemovesTheRules) {
  const auto rules = [&] {
    std::string listed;
    run({"ip", "netns", "exec", client_, "iptables", "-S"}, &listed);
    std::string listed6;
    run({"ip", "netns", "exec", client_, "ip6tables", "-S"}, &listed6);
    return listed + listed6;
  };
  for (const int signal : {SIGHUP, SIGQUIT, SIGINT, SIGTERM}) {
    SCOPED_TRACE(signal);
    if (!filter_) {
      filter_ = std::make_unique<NsProcess>(
          dir_, client_,
          std::vector<std::string>{TEY_FILTER_HOST, "--config", config().string(), "--nfqueue",
                                   "7"});
      ASSERT_TRUE(filter_->waitFor("filtering the connections")) << filter_->err();
    }
    EXPECT_THAT(rules(), HasSubstr("TEY_FILTER_7"));
    filter_->signal(signal);
    EXPECT_EQ(filter_->wait(), 0);
    filter_.reset();
    EXPECT_THAT(rules(), Not(HasSubstr("TEY_FILTER")));
  }
}

// A stop while a large policy is being read is answered within a second, rules removed, as at
// any other moment: the read is left unfinished.
TEST_P(LiveFilterTest, AStopDuringALongReadOfThePolicyEndsTheFilterWithinASecond) {
  std::string body = "<dict><key>blocked</key><dict>";
  for (int i = 0; i < 300'000; ++i)
    body += "<key>com.example.app" + std::to_string(i) + "</key><integer>4102444800</integer>";
  const auto policy = dir_.write("policy.tmp", testing::xmlPlist(body + "</dict></dict>"));
  std::filesystem::create_directory(dir_.path() / "managed.d");
  std::filesystem::rename(policy, dir_.path() / "managed.d/large.plist");
  std::this_thread::sleep_for(std::chrono::milliseconds(100));
  const auto stopped = Clock::now();
  filter_->terminate();
  EXPECT_EQ(filter_->wait(), 0) << filter_->err();
  EXPECT_LT(Clock::now() - stopped, std::chrono::seconds(1));
  EXPECT_THAT(filter_->err(), Not(HasSubstr("Blocked set now has 300")));
  filter_.reset();
  std::string rules;
  run({"ip", "netns", "exec", client_, "iptables", "-S"}, &rules);
  EXPECT_THAT(rules, Not(HasSubstr("TEY_FILTER")));
}

// The rules belong to the filter that made them: a second one on the same queue number starts
// nothing and leaves the first filtering.
TEST_P(LiveFilterTest, ASecondFilterOnTheSameQueueRefusesToStart) {
  NsProcess second(dir_, client_,
                   {TEY_FILTER_HOST, "--config", config().string(), "--nfqueue", "7"});
  ASSERT_TRUE(second.waitFor("not starting")) << second.err();
  EXPECT_EQ(second.wait(), 1);
  EXPECT_THAT(second.err(), HasSubstr("another program is filtering through it"));
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  blockAndWait("");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// Fail-open: while the filter cannot keep up (stopped here), the queue fills and packets pass
// without a verdict. Once it runs again, that is counted and logged at the error level.
TEST_P(LiveFilterTest, PacketsThatPassAFullQueueAreCountedAndLogged) {
  expectOverflow_ = true;
  filter_->signal(SIGSTOP);
  // Every packet of a connection not decided yet is queued: 20,000 of them fill the queue.
  const auto sent = fetch(tool_, "198.18.0.1", "8080", "10240000", "0", {"--udp", "--flood"});
  filter_->signal(SIGCONT);
  EXPECT_THAT(sent, StartsWith("sent "));
  ASSERT_TRUE(filter_->waitFor("overflowed")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("[host] <Error> queue 7 overflowed: "));
}

// Fail-open: a filter that dies lets new traffic pass, a blocked application's too; started
// again, it replaces what the dead one left and filters again.
TEST_P(LiveFilterTest, AKilledFilterLetsTrafficPassUntilItStartsAgain) {
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  filter_->signal(SIGKILL);
  EXPECT_EQ(filter_->wait(), 128 + SIGKILL);
  filter_.reset();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1000"), StartsWith("ok 1000"));
  startFilter();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
}

// After a kill -9, what the dead filter had decided is judged again once a new one runs: a
// download it had let through, whose application was blocked meanwhile, is cut within moments
// of the restart. While no filter listens, the queue's packets pass (its bypass): an allowed
// program's TCP and UDP exchanges go through rather than being lost.
TEST_P(LiveFilterTest, AfterAKillNothingTheDeadFilterDecidedPassesUnjudgedPastTheRestart) {
  // 64 MiB at 1 KiB a millisecond: about a minute, far longer than the case.
  NsProcess download(dir_, client_, {fetcher_, "198.18.0.1", "8080", "67108864", "1"});
  std::this_thread::sleep_for(std::chrono::milliseconds(500));
  filter_->signal(SIGKILL);
  EXPECT_EQ(filter_->wait(), 128 + SIGKILL);
  filter_.reset();
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000", "0", {"--udp"}), StartsWith("ok"));
  EXPECT_THAT(fetch(tool_, "2001:db8::1", "8080", "1000", "0", {"--udp"}), StartsWith("ok"));
  writeConfig("4102444800");
  startFilter();
  const auto filtering = Clock::now();
  EXPECT_THAT(filter_->err(), HasSubstr("marked by an earlier run are decided again"));
  download.wait();
  EXPECT_THAT(download.out(), StartsWith("error ECONN"));
  // Within a second of the filter's start on either path (scheduling aside).
  EXPECT_LT(Clock::now() - filtering, std::chrono::seconds(2));
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
}

// The kernel's verdicts are for the filter's own network namespace, as its rules are: a filter
// in another namespace that blocks the Fetcher refuses nothing here.
TEST_P(LiveFilterTest, AFilterInAnotherNamespaceDecidesNothingHere) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path has no kernel verdicts";
  const std::string other = "teyo" + std::to_string(::getpid());
  ASSERT_TRUE(run({"ip", "netns", "add", other}));
  const auto blocking = dir_.write(
      "other.plist", testing::xmlPlist("<dict><key>blocked</key><dict><key>com.example.Fetcher"
                                       "</key><integer>4102444800</integer></dict></dict>"));
  {
    NsProcess elsewhere(dir_, other,
                        {TEY_FILTER_HOST, "--config", blocking.string(), "--nfqueue", "8"},
                        NsProcess::Options{"", {applications()}});
    ASSERT_TRUE(elsewhere.waitFor("filtering the connections")) << elsewhere.err();
    for (int i = 0; i < 3; ++i) {
      EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
    }
    elsewhere.terminate();
    EXPECT_EQ(elsewhere.wait(), 0) << elsewhere.err();
  }
  run({"ip", "netns", "del", other});
}

// The kernel tells the filter of execs in its own namespace alone: a program started elsewhere
// (a container's, a build's beside, another filter's tests) is not this filter's to decide, and
// a burst of them would keep it from hearing of its own sockets' closes in time.
TEST_P(LiveFilterTest, ExecsInAnotherNamespaceAreNotThisFiltersToDecide) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path hears of no execs";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  const std::string other = "teyo" + std::to_string(::getpid());
  ASSERT_TRUE(run({"ip", "netns", "add", other}));
  const auto decidedAtExec = [](pid_t pid) {
    return R"("event":"exec","flow":"pid )" + std::to_string(pid) + '"';
  };
  // The same known application (seen connecting here, so that its next processes are decided
  // as they exec), elsewhere and then here; the exec here is heard after the one elsewhere.
  // The one here stays until it is decided: a process already gone is not.
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  NsProcess elsewhere(dir_, other, {fetcher_, "--exe"});
  const pid_t there = elsewhere.pid();
  EXPECT_EQ(elsewhere.wait(), 0);
  NsProcess here(dir_, client_, {fetcher_, "198.18.0.1", "8080", "1000", "0", "--idle", "3000"});
  const pid_t local = here.pid();
  ASSERT_TRUE(here.waitFor("connected", false)) << here.out();
  EXPECT_TRUE(filter_->waitFor(decidedAtExec(local), false)) << filter_->out();
  EXPECT_THAT(filter_->out(), Not(HasSubstr(decidedAtExec(there))));
  run({"ip", "netns", "del", other});
}

// A filter in a PID namespace of its own with its applications, as in a container: the kernel
// names processes by the machine's IDs, which its /proc does not show (taken for its own, a
// blocked application was decided at exec as having no owner, and let through). Its kernel
// program tells it the IDs its own namespace gives, so the kernel path runs there too, and
// blocks.
TEST_P(LiveFilterTest, AFilterInAPidNamespaceOfItsOwnBlocksThere) {
  // Where the machine refuses the program to every filter, this one does without it too.
  const bool kernelRecord = GetParam() == LivePath::kernel && !whyNoKernelRecord();
  filter_->terminate();
  ASSERT_EQ(filter_->wait(), 0) << filter_->err();
  // unshare holds back a stop signal while its child runs: the child is stopped itself, and
  // told to stop should unshare be killed.
  std::vector<std::string> argv = {"unshare",
                                   "--pid",
                                   "--fork",
                                   "--mount-proc",
                                   "--kill-child=SIGTERM",
                                   TEY_FILTER_HOST,
                                   "--config",
                                   config().string(),
                                   "--nfqueue",
                                   "7",
                                   "--explain",
                                   "--format",
                                   "json"};
  if (GetParam() == LivePath::queue) argv.push_back("--no-ebpf");
  filter_ =
      std::make_unique<NsProcess>(dir_, client_, argv, NsProcess::Options{"", {applications()}});
  pid_t inner = 0;
  struct Stop {
    std::unique_ptr<NsProcess>& filter;
    const pid_t& inner;
    ~Stop() {
      if (inner > 0) ::kill(inner, SIGTERM);
      if (inner > 0) {
        EXPECT_EQ(filter->wait(), 0) << filter->err();
      }
      filter.reset();
    }
  } stop{filter_, inner};
  ASSERT_TRUE(filter_->waitFor("filtering the connections")) << filter_->err();
  const std::string unshare = std::to_string(filter_->pid());
  std::ifstream(std::filesystem::path("/proc") / unshare / "task" / unshare / "children") >> inner;
  ASSERT_GT(inner, 0);
  if (kernelRecord) {
    EXPECT_THAT(filter_->err(), HasSubstr("the kernel's record of who made each socket (eBPF)"));
  }
  const auto fetchThere = [&](const std::string& program) {
    std::string out;
    run({"nsenter", "--target", std::to_string(inner), "--pid", "--", "ip", "netns", "exec",
         client_, program, "198.18.0.1", "8080", "1000"},
        &out);
    return out;
  };
  EXPECT_THAT(fetchThere(fetcher_), StartsWith("ok 1000"));
  blockAndWait("4102444800");
  for (int i = 0; i < 3; ++i) EXPECT_THAT(fetchThere(fetcher_), FailsAsBlocked());
  EXPECT_THAT(fetchThere(tool_), StartsWith("ok 1000"));
}

// Several queues, one thread each: connections spread over them by their addresses, and every
// queue's connections are decided, and cut when a block begins, as with one. The thread
// sanitizer build runs this case too.
TEST_P(LiveFilterTest, SeveralQueuesDecideTogether) {
  filter_->terminate();
  ASSERT_EQ(filter_->wait(), 0) << filter_->err();
  filter_.reset();
  std::vector<std::string> servers = {"2001:db8::1"};
  for (int i = 11; i <= 14; ++i) {
    const std::string address = "198.18.0." + std::to_string(i);
    ASSERT_TRUE(run({"ip", "-n", server_, "addr", "add", address + "/24", "dev",
                     "tva" + std::to_string(::getpid())}));
    servers.push_back(address);
  }
  startFilter({"--queue-balance"});
  const unsigned cores = std::max(1u, std::thread::hardware_concurrency());
  if (cores > 1) {
    EXPECT_THAT(filter_->err(), HasSubstr("through queue 7-" + std::to_string(6 + cores)));
  }
  const auto fetchAll = [&](const std::string& program) {
    std::vector<std::unique_ptr<NsProcess>> running;
    for (const auto& server : servers) {
      running.push_back(std::make_unique<NsProcess>(
          dir_, client_, std::vector<std::string>{program, server, "8080", "200000"}));
    }
    std::vector<std::string> outs;
    for (auto& process : running) {
      process->wait();
      outs.push_back(process->out());
    }
    return outs;
  };
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    std::vector<std::unique_ptr<NsProcess>> idle;
    for (const auto& server : servers) {
      idle.push_back(std::make_unique<NsProcess>(
          dir_, client_,
          std::vector<std::string>{fetcher_, server, "8080", "1000", "0", "--idle", "20000"}));
    }
    for (auto& process : idle) ASSERT_TRUE(process->waitFor("connected", false));
    for (const auto& out : fetchAll(fetcher_)) EXPECT_THAT(out, StartsWith("ok 200000"));
    blockAndWait("4102444800");
    for (auto& process : idle)
      EXPECT_TRUE(process->waitFor("error ECONN", false)) << process->out();
    for (const auto& out : fetchAll(fetcher_)) EXPECT_THAT(out, FailsAsBlocked());
    for (const auto& out : fetchAll(tool_)) EXPECT_THAT(out, StartsWith("ok 200000"));
    blockAndWait("");
  }
}

}  // namespace
}  // namespace tey
