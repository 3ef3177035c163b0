// A flood costs the flooder: what the kernel cannot decide reaches the queue within a share of
// each process and each user, so one user's flood leaves everyone else's first packets, a
// blocked program's included, to be decided.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <thread>
#include <vector>

#include "common/testing/cgroup_tree.h"
#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::FailsAsBlocked;
using ::testing::HasSubstr;
using testing::LiveFilterTest;
using testing::LivePath;
using testing::NsProcess;
using ::testing::StartsWith;

// The number after "NAME" in a flood's line ("attempts N ok M sent S ENOBUFS=K"), 0 without it.
long long countIn(const std::string& line, const std::string& name) {
  const auto at = line.find(" " + name);
  if (at == std::string::npos && !line.starts_with(name)) return 0;
  return std::atoll(line.c_str() + (at == std::string::npos ? 0 : at + 1) + name.size());
}

// The clients are nobody's (65534), an ordinary user's programs.
class LiveFloodTest : public LiveFilterTest {
 protected:
  void SetUp() override {
    LiveFilterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    namespace fs = std::filesystem;
    for (auto path = fs::path(fetcher_); path != dir_.path().parent_path();
         path = path.parent_path()) {
      fs::permissions(path, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    }
    fs::permissions(tool_, fs::perms::others_read | fs::perms::others_exec, fs::perm_options::add);
    fs::permissions(dir_.path() / "bin", fs::perms::others_exec, fs::perm_options::add);
  }

  std::unique_ptr<NsProcess> asNobody(std::vector<std::string> argv) {
    argv.insert(argv.begin(), {"setpriv", "--reuid=65534", "--regid=65534", "--clear-groups"});
    return std::make_unique<NsProcess>(dir_, client_, argv);
  }
  static std::string lineOf(NsProcess& process) {
    process.wait();
    std::string out = process.out();
    while (!out.empty() && out.back() == '\n') out.pop_back();
    return out;
  }
};

// Nobody's own program floods datagrams, each from a new socket, at 10,000 a second for 3 s
// (a watched program's datagrams to new ends are the queue's to decide). Its excess is refused
// at once (ENOBUFS), within its share; a blocked program nobody starts meanwhile, which nothing
// decided before, gets none of its datagrams or connects through; nobody's other programs and
// root's are decided and pass; the queue never overflows, and the log names the user.
TEST_P(LiveFloodTest, AFloodCostsTheFlooderAlone) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path has no kernel shares";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  blockAndWait("4102444800");
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  auto flooder = asNobody(
      {tool_, "198.18.0.1", "8080", "0", "0", "--udp", "--flood-connects", "3", "--rate", "10000"});
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  // Children forked without an exec: their first packets are the queue's.
  auto freshUdp = asNobody({fetcher_, "198.18.0.1", "8080", "0", "0", "--udp", "--flood-connects",
                            "1", "--rate", "200", "--in-child"});
  auto freshTcp = asNobody({fetcher_, "198.18.0.1", "8080", "0", "0", "--flood-connects", "1",
                            "--rate", "100", "--in-child"});
  auto other = asNobody({tool_, "198.18.0.1", "8080", "51200", "0", "--udp", "--in-child"});
  const auto udp = lineOf(*freshUdp);
  const auto tcp = lineOf(*freshTcp);
  EXPECT_THAT(lineOf(*other), StartsWith("ok 51200"));
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "1000"), StartsWith("ok 1000"));
  const auto flood = lineOf(*flooder);
  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();

  ASSERT_THAT(udp, StartsWith("attempts ")) << udp;
  EXPECT_GT(countIn(udp, "attempts "), 50) << udp;
  EXPECT_EQ(countIn(udp, "ok "), 0) << udp;
  ASSERT_THAT(tcp, StartsWith("attempts ")) << tcp;
  EXPECT_GT(countIn(tcp, "attempts "), 20) << tcp;
  EXPECT_EQ(countIn(tcp, "ok "), 0) << tcp;

  ASSERT_THAT(flood, StartsWith("attempts ")) << flood;
  const auto sent = countIn(flood, "sent ");
  EXPECT_GT(countIn(flood, "ENOBUFS="), 0) << "the excess is refused: " << flood;
  // A share refills with time alone: at most its burst (400) and 250 a second, and a few taken
  // twice by CPUs racing.
  EXPECT_LT(sent, 400 + 250 * seconds + 200) << flood;
  EXPECT_GT(sent, 400) << "the flooder keeps its share: " << flood;
  ASSERT_TRUE(filter_->waitFor("share of the queue")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("user 65534: "));
  // The block held throughout, for root's copy of the blocked program too.
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), FailsAsBlocked());
}

// Five of nobody's processes flood at 4,000 datagrams a second each for 3 s: each within its
// own share, they would queue 1,250 a second, more than one user's share (500), which binds
// them all together. Root's programs are decided meanwhile: a fresh blocked one gets nothing
// through, an allowed one passes.
TEST_P(LiveFloodTest, ManyProcessesOfOneUserShareTheUsersShare) {
  if (GetParam() == LivePath::queue) GTEST_SKIP() << "the queue path has no kernel shares";
  if (const auto why = whyNoKernelRecord()) {
    GTEST_SKIP() << "the eBPF program is not loaded here: " << *why;
  }
  blockAndWait("4102444800");
  using Clock = std::chrono::steady_clock;
  const auto began = Clock::now();
  std::vector<std::unique_ptr<NsProcess>> flooders;
  for (int i = 0; i < 5; ++i) {
    flooders.push_back(asNobody({tool_, "198.18.0.1", "8080", "0", "0", "--udp", "--flood-connects",
                                 "3", "--rate", "4000"}));
  }
  std::this_thread::sleep_for(std::chrono::milliseconds(800));
  const auto fresh = fetch(fetcher_, "198.18.0.1", "8080", "0", "0",
                           {"--udp", "--flood-connects", "1", "--rate", "200", "--in-child"});
  EXPECT_THAT(fetch(tool_, "198.18.0.1", "8080", "51200", "0", {"--udp", "--in-child"}),
              StartsWith("ok 51200"));
  long long sent = 0;
  std::string lines;
  for (auto& flooder : flooders) {
    const auto line = lineOf(*flooder);
    EXPECT_THAT(line, StartsWith("attempts ")) << line;
    sent += countIn(line, "sent ");
    lines += line + "\n";
  }
  const auto seconds = std::chrono::duration<double>(Clock::now() - began).count();
  ASSERT_THAT(fresh, StartsWith("attempts ")) << fresh;
  EXPECT_EQ(countIn(fresh, "ok "), 0) << fresh;
  // The user's share: its burst (500) and 500 a second, and a few taken twice by CPUs racing;
  // each process alone could have queued 400 and 250 a second.
  EXPECT_LT(sent, 500 + 500 * seconds + 300) << lines;
  EXPECT_GT(sent, 500) << lines;
  ASSERT_TRUE(filter_->waitFor("share of the queue")) << filter_->err();
  EXPECT_THAT(filter_->err(), HasSubstr("user 65534: "));
}

// A system service's datagrams with an address pass at its socket, never queued; once the
// socket goes on in a blocked program (a child that execs it, the socket inherited), that
// program's datagrams are decided for it: none is echoed. The service alone gets all through.
TEST_P(LiveFloodTest, AnAllowedSocketsAllowanceIsNotLentToABlockedProgram) {
  if (GetParam() == LivePath::queue || whyNoKernelRecord()) {
    // There the service's flow keeps the queue's verdict on its ends, whoever sends on them.
    GTEST_SKIP() << "without the kernel's program the datagrams are the queue's to decide";
  }
  std::string why;
  const auto tree = testing::CgroupTree::make(why);
  if (!tree) GTEST_SKIP() << why;
  blockAndWait("4102444800");
  // Moved into the service before entering the namespace, whose own /sys shows no cgroups.
  const auto asService = [&](std::vector<std::string> argv) {
    std::vector<std::string> all = {
        "sh",
        "-c",
        "echo $$ > " + tree->procsFile("system.slice/tey-probe.service") + " && exec \"$@\"",
        "sh",
        "ip",
        "netns",
        "exec",
        client_};
    all.insert(all.end(), argv.begin(), argv.end());
    testing::SpawnedProgram program(dir_.path().string(), all);
    program.wait();
    return program.out();
  };
  EXPECT_THAT(asService({tool_, "198.18.0.1", "8080", "5120", "0", "--unconnected"}),
              StartsWith("ok 5120"));
  const auto handed = asService(
      {tool_, "198.18.0.1", "8080", "5120", "0", "--unconnected", "--fork-exec", fetcher_});
  // Refused once as another's allowance, or as blocked where it was decided at its exec.
  EXPECT_THAT(handed, ::testing::AnyOf(StartsWith("error ENOBUFS"), StartsWith("error EPERM")))
      << handed;
  EXPECT_THAT(handed, ::testing::Not(HasSubstr("ok "))) << handed;
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveFloodTest,
                         ::testing::Values(LivePath::kernel, LivePath::queue));

}  // namespace
}  // namespace tey
