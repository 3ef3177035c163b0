#include "platform/linux/control/control_server.h"

#include <gtest/gtest.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <thread>

#include "common/testing/temp_dir.h"
#include "platform/linux/command/control_client.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {
namespace {

using testing::TempDir;

// Allows blocks, refuses the rest, and counts what it was asked.
class CountingAuthority final : public Authority {
 public:
  std::optional<std::string> refusal(const Peer& peer, std::string_view action) override {
    asked.fetch_add(1);
    lastUid.store(peer.uid);
    if (action == kBlockAction) return std::nullopt;
    return "refused by the test";
  }
  std::atomic<int> asked{0};
  std::atomic<uid_t> lastUid{12345};
};

WallTime wallNow() { return RealTimeSource().now(); }

class ControlServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    store_ = std::make_shared<FileBlockListStore>(dir_.path() / "blocklist.plist");
    auto started = ControlServer::start(
        {socket(), authority_, store_, std::make_shared<RealTimeSource>(), nullptr, {}});
    ASSERT_TRUE(std::holds_alternative<std::unique_ptr<ControlServer>>(started))
        << std::get<Failure>(started).text();
    server_ = std::move(std::get<std::unique_ptr<ControlServer>>(started));
  }
  std::string socket() const { return (dir_.path() / "run/control").string(); }
  ControlReply ask(const ControlRequest& request) const {
    auto answer = askFilter(socket(), request);
    if (auto* failure = std::get_if<Failure>(&answer)) return {-1, "", failure->text()};
    return std::get<ControlReply>(answer);
  }

  TempDir dir_;
  std::shared_ptr<CountingAuthority> authority_ = std::make_shared<CountingAuthority>();
  std::shared_ptr<FileBlockListStore> store_;
  std::unique_ptr<ControlServer> server_;
};

// Callers at once, each answered on its own thread; the edits of the one file lose nothing.
TEST_F(ControlServerTest, ConcurrentCallersAreAllAnsweredAndNoBlockIsLost) {
  constexpr int kCallers = 24;
  std::vector<std::thread> callers;
  std::atomic<int> done{0};
  for (int i = 0; i < kCallers; ++i) {
    callers.emplace_back([&, i] {
      // Busy answers are part of the protocol; the caller tries again.
      for (int attempt = 0; attempt < 50; ++attempt) {
        const auto reply = ask({Verb::block,
                                {"org.example.App" + std::to_string(i)},
                                wallNow() + WallDuration(3600),
                                false});
        if (reply.status == 0) {
          done.fetch_add(1);
          return;
        }
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
      }
    });
  }
  for (auto& caller : callers) caller.join();
  EXPECT_EQ(done.load(), kCallers);
  const auto list = ask({Verb::list, {}, std::nullopt, true});
  for (int i = 0; i < kCallers; ++i) {
    EXPECT_NE(list.out.find("\"org.example.App" + std::to_string(i) + "\""), std::string::npos);
  }
  EXPECT_EQ(authority_->lastUid.load(), ::geteuid());
}

// A caller that connects and says nothing does not hold up the others, nor the stop.
TEST_F(ControlServerTest, ASilentCallerHoldsUpNeitherOthersNorTheStop) {
  const int silent = ::socket(AF_UNIX, SOCK_STREAM, 0);
  sockaddr_un address{};
  address.sun_family = AF_UNIX;
  std::strncpy(address.sun_path, socket().c_str(), sizeof(address.sun_path) - 1);
  ASSERT_EQ(::connect(silent, reinterpret_cast<sockaddr*>(&address), sizeof(address)), 0);
  EXPECT_EQ(ask({Verb::status, {}, std::nullopt, false}).out, "The filter is running.\n");
  const auto refused = ask({Verb::unblock, {"org.example.Gone"}, std::nullopt, false});
  EXPECT_EQ(refused.status, 0) << "nothing to end: nobody is asked";
  const auto before = std::chrono::steady_clock::now();
  server_.reset();
  EXPECT_LT(std::chrono::steady_clock::now() - before,
            std::chrono::milliseconds(ControlServer::kRequestTimeoutMs));
  ::close(silent);
  EXPECT_FALSE(std::filesystem::exists(socket())) << "the socket file goes with the server";
}

}  // namespace
}  // namespace tey
