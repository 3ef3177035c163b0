// The administrator's policy as a running filter takes it: large ones applied and listed whole,
// one too large for the filter's memory refused while the rest applies, and list answered from
// what is enforced.
#include <fcntl.h>
#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>

#include "common/testing/child_process.h"
#include "common/testing/memory_cgroup.h"
#include "common/testing/temp_dir.h"

namespace tey {
namespace {

using ::testing::ContainsRegex;
using ::testing::HasSubstr;
using ::testing::Not;
using testing::SpawnedProgram;
using testing::TempDir;

// A block list of n applications named prefix0, prefix1, ..., one entry a line, as tools write it.
std::string blockList(int n, const std::string& prefix = "org.example.policy") {
  std::string text =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<plist version=\"1.0\">\n<dict>\n"
      "<key>blocked</key>\n<dict>\n";
  text.reserve(static_cast<std::size_t>(n) * 64 + 200);
  for (int i = 0; i < n; ++i) {
    text += "\t<key>" + prefix + std::to_string(i) + "</key><integer>4102444800</integer>\n";
  }
  return text + "</dict>\n</dict>\n</plist>\n";
}

struct Result {
  int status;
  std::string out;
  std::string err;
};

class PolicyProgramTest : public ::testing::Test {
 protected:
  void SetUp() override { dir_.write("blocklist.plist", blockList(1, "org.example.own")); }

  // The filter on the block list beside the policy, answering on its socket; prefix runs it
  // through another program (into a memory cgroup).
  void startFilter(const std::vector<std::string>& prefix = {}) {
    std::vector<std::string> argv = {TEY_FILTER_HOST, "--config", config(), "--control", socket()};
    argv.insert(argv.begin(), prefix.begin(), prefix.end());
    filter_ = std::make_unique<SpawnedProgram>(dir_.path().string(), argv);
    ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  }

  // Waits for the filter to say how many it blocks, as a large list may take a few seconds.
  bool waitForCount(std::size_t count) const {
    const std::string line = "Blocked set now has " + std::to_string(count) + " app(s)";
    for (int tries = 0; tries < 6; ++tries) {
      if (filter_->waitFor(line)) return true;
    }
    return false;
  }

  Result ctl(const std::vector<std::string>& words) const {
    std::vector<std::string> args = {TEY_FILTER_CTL, "--control", socket(), "--config", config()};
    args.insert(args.end(), words.begin(), words.end());
    SpawnedProgram program(dir_.path().string(), args);
    const int status = program.wait();
    return {status, program.out(), program.err()};
  }

  std::string config() const { return (dir_.path() / "blocklist.plist").string(); }
  std::string socket() const { return (dir_.path() / "run/control").string(); }

  TempDir dir_;
  std::unique_ptr<SpawnedProgram> filter_;
};

// A policy of a hundred thousand applications applies in one step, beside the list's own, and
// list gives every block, as text and as JSON, in parts a command never has to hold whole.
TEST_F(PolicyProgramTest, ALargePolicyAppliesAndIsListedWhole) {
  constexpr int kPolicy = 100000;
  dir_.write("managed.d/10-school.plist", blockList(kPolicy));
  startFilter();
  ASSERT_TRUE(waitForCount(kPolicy + 1)) << filter_->err();

  auto r = ctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_EQ(testing::countOf(r.out, "\n"), kPolicy + 1);
  EXPECT_EQ(testing::countOf(r.out, "; set by your administrator's policy\n"), kPolicy);
  EXPECT_THAT(r.out, ContainsRegex("org.example.own0 +blocked +until"));
  r = ctl({"--json", "list"});
  ASSERT_EQ(r.status, 0) << r.err;
  const auto listed = nlohmann::json::parse(r.out, nullptr, false);
  ASSERT_TRUE(listed.is_array()) << r.out.substr(0, 200);
  EXPECT_EQ(listed.size(), static_cast<std::size_t>(kPolicy + 1));
  EXPECT_EQ(testing::countOf(r.out, "\n"), 1) << "one array on one line";

  std::filesystem::remove(dir_.path() / "managed.d/10-school.plist");
  ASSERT_TRUE(waitForCount(1)) << filter_->err();
  EXPECT_EQ(testing::countOf(ctl({"list"}).out, "\n"), 1);
}

// Under a memory limit too small for a policy file, the filter does not die at its start: it
// refuses that file with an error naming it and its size, and applies the block list and the
// other policy files; a policy that fits, written later, applies.
TEST_F(PolicyProgramTest, APolicyTooLargeForTheMemoryIsRefusedAndTheRestApplies) {
  std::string why;
  // The filter's own use counts against the limit: AddressSanitizer's shadow memory alone is
  // most of 48 MiB, so that build gets a limit that leaves it the same small room.
#if defined(__SANITIZE_ADDRESS__)
  constexpr std::uint64_t kLimit = 256u << 20;
#else
  constexpr std::uint64_t kLimit = 48u << 20;
#endif
  const auto cgroup = testing::MemoryCgroup::make(kLimit, why);
  if (!cgroup) GTEST_SKIP() << why;
  const auto big = dir_.write("managed.d/10-everything.plist", blockList(300000));
  dir_.write("managed.d/20-school.plist", blockList(2, "org.example.school"));
  startFilter(cgroup->inside({}));
  ASSERT_TRUE(waitForCount(3)) << filter_->err();
  const std::string size = std::to_string(std::filesystem::file_size(big));
  EXPECT_THAT(filter_->err(),
              HasSubstr("[host] <Error> the policy file " + big.string() + " is 18.8 MiB"));
  EXPECT_THAT(filter_->err(), HasSubstr("(" + size +
                                        " bytes), more than the filter's memory "
                                        "allows for it"));
  EXPECT_THAT(filter_->err(), HasSubstr("the memory cgroup /"));
  EXPECT_THAT(filter_->err(), HasSubstr("skipped, the other policy files count"));

  auto r = ctl({"list"});
  ASSERT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("org.example.school1 +blocked +until"));
  EXPECT_THAT(r.out, ContainsRegex("org.example.own0 +blocked +until"));
  EXPECT_THAT(r.out, Not(HasSubstr("org.example.policy")));

  // Replaced by one that fits: it applies, and nothing was killed on the way.
  std::filesystem::rename(dir_.write("staged.plist", blockList(1000)), big);
  ASSERT_TRUE(waitForCount(1003)) << filter_->err();
  EXPECT_EQ(cgroup->oomKills(), 0u);
  filter_->signal(SIGTERM);
  EXPECT_EQ(filter_->wait(), 0) << filter_->err();
}

// The running filter judges an unblock by the policy it follows: a block the policy sets stands,
// root's request included, and the list's own blocks still end.
TEST_F(PolicyProgramTest, AnUnblockIsJudgedByThePolicyInForce) {
  dir_.write("managed.d/10-school.plist", blockList(2, "org.example.school"));
  startFilter();
  ASSERT_TRUE(waitForCount(3)) << filter_->err();
  auto r = ctl({"unblock", "org.example.school1"});
  EXPECT_EQ(r.status, 1);
  EXPECT_THAT(r.err, HasSubstr("org.example.school1 is set by your administrator's policy"));
  r = ctl({"unblock", "org.example.own0"});
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, HasSubstr("org.example.own0: unblocked"));
  ASSERT_TRUE(waitForCount(2)) << filter_->err();
}

// While a writer holds the block list open half-written, list answers what the filter enforces,
// not the file.
TEST_F(PolicyProgramTest, ListAnswersFromWhatIsEnforcedWhileTheFileIsHalfWritten) {
  dir_.write("managed.d/10-school.plist", blockList(2, "org.example.school"));
  startFilter();
  ASSERT_TRUE(waitForCount(3)) << filter_->err();
  const std::string whole = blockList(5, "org.example.new");
  const int writer = ::open(config().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
  ASSERT_GE(writer, 0);
  ASSERT_EQ(::write(writer, whole.data(), whole.size() / 2),
            static_cast<ssize_t>(whole.size() / 2));
  const auto r = ctl({"list"});
  ::close(writer);
  EXPECT_EQ(r.status, 0) << r.err;
  EXPECT_THAT(r.out, ContainsRegex("org.example.own0 +blocked +until"));
  EXPECT_THAT(r.out, ContainsRegex("org.example.school1 +blocked +until"));
  EXPECT_THAT(r.out, Not(HasSubstr("org.example.new")));
  EXPECT_EQ(r.err, "");
}

}  // namespace
}  // namespace tey
