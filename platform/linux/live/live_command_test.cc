// Blocks changed through the command on a live filter: when the command answers, the block is
// in force (new connections refused, open ones cut); when it ends, its end lets traffic through
// at once. And what keeps the filter's threads free for its packets meanwhile.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <sstream>
#include <thread>

#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::countOf;
using testing::FailsAsBlocked;
using ::testing::HasSubstr;
using testing::LiveFilterTest;
using testing::LivePath;
using testing::NsProcess;
using ::testing::StartsWith;

class LiveCommandTest : public LiveFilterTest {
 protected:
  void SetUp() override {
    LiveFilterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    restartFilter({"--control", control()});
    ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  }

  std::string control() const { return (dir_.path() / "control").string(); }

  // The command as root, through the filter; its output.
  std::string ctl(std::vector<std::string> args) {
    args.insert(args.begin(),
                {TEY_FILTER_CTL, "--control", control(), "--config", config().string(), "--json"});
    testing::SpawnedProgram program(dir_.path().string(), args,
                                    testing::SpawnedProgram::Options{"", {applications()}});
    EXPECT_EQ(program.wait(), 0) << program.err();
    return program.out();
  }

  // The filter's decisions to drop a watched connection's data, so far.
  int dataDrops() const {
    std::istringstream lines(filter_->out());
    int count = 0;
    for (std::string line; std::getline(lines, line);) {
      if (line.find(R"("event":"data")") != std::string::npos &&
          line.find(R"("verdict":"drop")") != std::string::npos) {
        ++count;
      }
    }
    return count;
  }
};

// What the filter had done by the moment the command answered is read from its own output,
// written as it happened: nothing here depends on how fast the machine is.
TEST_P(LiveCommandTest, TheCommandAnswersOnceTheBlockIsInForce) {
  NsProcess tcp(dir_, client_, {fetcher_, "198.18.0.1", "8080", "1000", "0", "--idle", "30000"});
  NsProcess udp(dir_, client_,
                {fetcher_, "2001:db8::1", "8080", "1024", "0", "--udp", "--idle", "30000"});
  ASSERT_TRUE(tcp.waitFor("connected", false)) << tcp.out();
  ASSERT_TRUE(udp.waitFor("connected", false)) << udp.out();
  for (int round = 0; round < 3; ++round) {
    SCOPED_TRACE(round);
    const auto lists = countOf(filter_->err(), "Blocked set now has");
    const auto drops = dataDrops();
    ctl({"block", "com.example.Fetcher", "--for", "1h", "--force"});
    EXPECT_EQ(countOf(filter_->err(), "Blocked set now has"), lists + 1)
        << "the filter decides by the new list when the command answers";
    if (round == 0) {
      EXPECT_GE(dataDrops(), drops + 2) << "both open connections were cut before the answer\n"
                                        << filter_->out();
    }
    EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
    EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1024", "0", {"--udp"}),
                StartsWith("error"));
    ctl({"unblock", "com.example.Fetcher"});
    EXPECT_EQ(countOf(filter_->err(), "Blocked set now has"), lists + 2);
    EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"))
        << "a connect right after the unblock answered goes through";
    EXPECT_THAT(fetch(fetcher_, "2001:db8::1", "8080", "1024", "0", {"--udp"}), StartsWith("ok"));
  }
  tcp.wait();
  udp.wait();
  EXPECT_THAT(tcp.out(), HasSubstr("error ECONN"));
  EXPECT_THAT(udp.out(), HasSubstr("error"));
}

// An edit of the file meanwhile, by anyone, is followed as before, and the command's next edit
// builds on it.
TEST_P(LiveCommandTest, EditsOfTheFileAndOfTheCommandFollowOneAnother) {
  blockAndWait("4102444800");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
  ctl({"block", "com.example.Third", "--for", "1h", "--force"});
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked())
      << "the command's edit kept the file's block";
  blockAndWait("");
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  const auto list = nlohmann::json::parse(ctl({"list"}));
  bool third = false;
  for (const auto& entry : list) third = third || entry["id"] == "com.example.Third";
  EXPECT_FALSE(third) << "the file as written last counts: " << list.dump();
}

// A block's end is its own moment: connects of the blocked application begin to pass right
// after it, on both paths, whatever the kernel was told to refuse until then.
TEST_P(LiveCommandTest, TrafficPassesRightAfterTheBlockEnds) {
  const auto answer =
      nlohmann::json::parse(ctl({"block", "com.example.Fetcher", "--for", "2s", "--force"}));
  ASSERT_TRUE(answer.is_array() && !answer.empty()) << answer.dump();
  const double until = answer[0]["until"].get<double>();
  // Connects one after another, refused until the end, then through.
  NsProcess flood(dir_, client_,
                  {fetcher_, "198.18.0.1", "8080", "0", "0", "--flood-connects", "5", "--edges",
                   "--rate", "200"});
  flood.wait();
  std::istringstream lines(flood.out());
  std::optional<double> firstThrough;
  int refusals = 0;
  for (std::string line; std::getline(lines, line);) {
    std::istringstream words(line);
    std::string what, outcome;
    long long micros = 0;
    words >> what >> micros >> outcome;
    if (what != "edge") continue;
    if (outcome == "ok" && !firstThrough) firstThrough = micros / 1e6;
    if (outcome != "ok") ++refusals;
  }
  ASSERT_TRUE(firstThrough) << flood.out();
  EXPECT_GE(refusals, 1) << "the block refused connects first: " << flood.out();
  EXPECT_GE(*firstThrough, until - 0.01) << "nothing passed before the end: " << flood.out();
  // A loose bound, for busy machines: the benchmark measures the delay itself. The filter's
  // once-a-second look would show up as a second or more.
  EXPECT_LT(*firstThrough - until, 0.5) << flood.out();
}

// Every exec of the machine is reported by the kernel; only those in the filtered network
// namespace are decided (each costs a look at the process's descriptors and application, on
// the thread that serves the packets).
TEST_P(LiveCommandTest, ExecsInAnotherNamespaceAreNotDecidedHere) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path is not told of execs";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  // Seen connecting here first, so that its next processes are decided as they exec.
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  // Each stays a while, so that it is still there to be looked at.
  NsProcess elsewhere(dir_, server_,
                      {fetcher_, "127.0.0.1", "8080", "1000", "0", "--idle", "3000"});
  ASSERT_TRUE(elsewhere.waitFor("connected", false)) << elsewhere.out();
  NsProcess here(dir_, client_, {fetcher_, "127.0.0.1", "8081", "1000", "0", "--idle", "3000"});
  ASSERT_TRUE(here.waitFor("connected", false)) << here.out();
  const auto event = [](pid_t pid) {
    return R"("event":"exec","flow":"pid )" + std::to_string(pid) + R"(")";
  };
  ASSERT_TRUE(filter_->waitFor(event(here.pid()), false)) << filter_->out();
  EXPECT_THAT(filter_->out(), ::testing::Not(HasSubstr(event(elsewhere.pid()))));
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveCommandTest,
                         ::testing::Values(LivePath::kernel, LivePath::queue),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace tey
