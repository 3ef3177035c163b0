// The usage ledger on real traffic: a download through the live filter shows in `usage` as the
// seconds it took and the bytes it moved, and stays there across a restart.
#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <chrono>
#include <nlohmann/json.hpp>
#include <thread>

#include "platform/linux/live/testing/live_fixture.h"

namespace tey {
namespace {

using testing::LiveFilterTest;
using testing::LivePath;
using ::testing::StartsWith;

constexpr std::uint64_t kDownload = 10 * 1024 * 1024;  // at 1 KiB/ms: ten seconds

class LiveUsageTest : public LiveFilterTest {
 protected:
  void SetUp() override {
    LiveFilterTest::SetUp();
    if (IsSkipped() || HasFatalFailure()) return;
    restartFilter(filterOptions());
    ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  }

  std::vector<std::string> filterOptions() const {
    std::filesystem::create_directories(dir_.path() / "metrics");
    return {"--control",     control(),
            "--state-dir",   (dir_.path() / "state").string(),
            "--metrics-dir", (dir_.path() / "metrics").string()};
  }
  std::string control() const { return (dir_.path() / "control").string(); }

  // The fetcher's figures today, as the command shows them to root.
  nlohmann::json usage() {
    testing::SpawnedProgram program(
        dir_.path().string(), {TEY_FILTER_CTL, "--control", control(), "--json", "usage", "--app",
                               "com.example.Fetcher"});
    EXPECT_EQ(program.wait(), 0) << program.err();
    const auto answer = nlohmann::json::parse(program.out(), nullptr, false);
    EXPECT_FALSE(answer.is_discarded()) << program.out();
    if (answer.is_discarded() || answer["applications"].empty()) return nlohmann::json::object();
    return answer["applications"][0];
  }
};

TEST_P(LiveUsageTest, ADownloadShowsItsSecondsAndBytes) {
  // The metrics file for the node exporter, as the filter starts: up, enforcing, its path.
  const auto metrics = (dir_.path() / "metrics" / "tey_filter.prom").string();
  for (int i = 0; i < 100 && !std::filesystem::exists(metrics); ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
  const auto text = testing::readFile(metrics);
  EXPECT_NE(text.find("tey_filter_enforcing 1\n"), std::string::npos) << text;
  const bool kernel = !whyNoKernelRecord();
  EXPECT_NE(
      text.find(std::string("tey_filter_path{path=\"") + (kernel ? "kernel" : "queue") + "\"} 1\n"),
      std::string::npos)
      << text;
  EXPECT_NE(text.find("tey_filter_blocks{kind=\"everyone\"} 1\n"), std::string::npos)
      << "the fixture's list blocks com.example.Other\n"
      << text;

  const auto start = std::chrono::steady_clock::now();
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", std::to_string(kDownload), "1"),
              StartsWith("ok " + std::to_string(kDownload) + " "));
  const double took =
      std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
  ASSERT_GT(took, 8.0) << "the server did not pace the download";
  // The ledger reads the sockets' counts once a second: the last one within two.
  nlohmann::json figures;
  for (int i = 0; i < 50; ++i) {
    figures = usage();
    if (figures.value("bytesIn", 0ull) >= kDownload) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  ASSERT_FALSE(figures.empty()) << "no usage of the fetcher\n" << filter_->err();
  // The kernel counts the server's FIN as a byte of what it received.
  EXPECT_GE(figures["bytesIn"].get<std::uint64_t>(), kDownload);
  EXPECT_LE(figures["bytesIn"].get<std::uint64_t>(), kDownload + 1);
  // Its request line; TCP counts no header as data.
  EXPECT_GT(figures["bytesOut"].get<std::uint64_t>(), 0u);
  EXPECT_LT(figures["bytesOut"].get<std::uint64_t>(), 100u);
  EXPECT_NEAR(figures["seconds"].get<double>(), took, 1.0) << figures;
  EXPECT_EQ(figures["connections"], 1);
  EXPECT_EQ(figures["refused"], 0);
  EXPECT_EQ(figures["uid"], 0);

  // Written at the stop, and read back by the next filter.
  restartFilter(filterOptions());
  ASSERT_TRUE(filter_->waitFor("answering requests")) << filter_->err();
  const auto kept = usage();
  EXPECT_EQ(kept["bytesIn"], figures["bytesIn"]);
  EXPECT_EQ(kept["seconds"], figures["seconds"]);

  // A blocked application's connects count as its refusals, and move nothing.
  blockAndWaitFor({"com.example.Fetcher"});
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), testing::FailsAsBlocked());
  EXPECT_THAT(fetch(fetcher_, "198.18.0.1", "8080", "1000"), testing::FailsAsBlocked());
  nlohmann::json refused;
  for (int i = 0; i < 50; ++i) {
    refused = usage();
    if (refused.value("refused", 0) >= 2) break;
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
  }
  EXPECT_EQ(refused["refused"], 2);
  EXPECT_EQ(refused["bytesIn"], figures["bytesIn"]);
}

INSTANTIATE_TEST_SUITE_P(BothPaths, LiveUsageTest,
                         ::testing::Values(LivePath::kernel, LivePath::queue),
                         ::testing::PrintToStringParamName());

}  // namespace
}  // namespace tey
