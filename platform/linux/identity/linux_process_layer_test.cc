// The ownership chain and the verdicts on real processes started from real bundles.
#include "platform/linux/identity/linux_process_layer.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <thread>

#include "common/testing/child_process.h"
#include "common/testing/temp_dir.h"
#include "judge/testing/log_capture.h"
#include "ownership/app_bundle_path.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_path.h"
#include "provider/configuration_store.h"
#include "provider/filter_data_provider.h"

namespace tey {
namespace {

using testing::ChildProcess;
using testing::TempDir;

// Builds a small machine in a temporary folder: an app, an app with a nested helper app, and a
// plain tool outside any bundle. The tests start these programs as real processes and follow them
// from token to owner, so /proc, the path rules and the plist reading are exercised together.
class RealProcessTest : public ::testing::Test {
 protected:
  RealProcessTest() {
    const std::string base = dir.path().string();
    editorExec = base + "/Applications/Editor.app/Contents/MacOS/Editor";
    // Only the outer Browser.app gets an Info.plist below. Helper.app has none, so an owner for
    // this program can come only from the outer bundle.
    browserExec =
        base + "/Applications/Browser.app/Contents/Frameworks/Helper.app/Contents/MacOS/Helper";
    toolExec = base + "/opt/bin/tool";
    // These must be copies: /proc/<pid>/exe shows the resolved file, so a symbolic link would lead
    // back to /bin/sleep and out of the bundle.
    testing::copyExecutable("/bin/sleep", editorExec);
    testing::copyExecutable("/bin/sleep", browserExec);
    testing::copyExecutable("/bin/sleep", toolExec);
    dir.write("Applications/Editor.app/Contents/Info.plist",
              testing::infoPlist("com.example.Editor"));
    // One plist is XML and the other binary, so both formats pass through the same reader.
    dir.write("Applications/Browser.app/Contents/Info.plist",
              testing::binaryPlistFromXml(testing::infoPlist("com.example.Browser")));
  }

  // Runs the whole chain: token bytes, pid, program path, bundle folder, identifier. The first
  // step that finds nothing ends it with nullopt, so a test that expects nullopt here also checks
  // single steps to show where the chain stopped.
  std::optional<std::string> ownerOf(pid_t pid) {
    const auto token = auditTokenBytesForPid(pid);
    const auto foundPid = pidFromAuditToken(processes, std::span<const std::uint8_t>(token));
    if (!foundPid || *foundPid < 1) return std::nullopt;
    const auto path = processPath(processes, *foundPid);
    if (!path) return std::nullopt;
    const auto bundle = appBundlePath(*path);
    if (!bundle) return std::nullopt;
    return resolver.bundleIdentifier(*bundle);
  }

  TempDir dir;
  std::string editorExec;
  std::string browserExec;
  std::string toolExec;
  LinuxProcessLayer processes;
  // The root "/" is stored as an empty string, so the absolute bundle paths inside the temporary
  // folder are opened unchanged.
  AppOwnerResolver resolver{std::make_shared<RootedInfoPlistReader>("/")};
};

TEST_F(RealProcessTest, WalksFromTokenToBundleIdentifier) {
  // The argument keeps sleep running for 30 seconds, long enough for its /proc entry to exist
  // during the checks.
  ChildProcess editor(editorExec, {"30"});
  ChildProcess helper(browserExec, {"30"});
  EXPECT_EQ(processPath(processes, editor.pid()), editorExec);
  EXPECT_EQ(appBundlePath(*processPath(processes, editor.pid())),
            dir.path().string() + "/Applications/Editor.app");
  EXPECT_EQ(ownerOf(editor.pid()), "com.example.Editor");
  EXPECT_EQ(ownerOf(helper.pid()), "com.example.Browser") << "a nested helper is its outer app";
}

TEST_F(RealProcessTest, ProcessOutsideBundlesOrGoneHasNoOwner) {
  ChildProcess tool(toolExec, {"30"});
  EXPECT_EQ(processPath(processes, tool.pid()), toolExec);
  EXPECT_EQ(appBundlePath(toolExec), std::nullopt);
  EXPECT_EQ(ownerOf(tool.pid()), std::nullopt);

  ChildProcess editor(editorExec, {"30"});
  // The pid is saved first so that it can still be asked about after the process has ended.
  const pid_t gone = editor.pid();
  editor.stop();
  EXPECT_EQ(processPath(processes, gone), std::nullopt);
}

TEST_F(RealProcessTest, ProcPidPathContract) {
  char buffer[kPathBufferSize] = {};
  const int n = processes.procPidPath(::getpid(), buffer, sizeof(buffer));
  ASSERT_GT(n, 0);
  // The string is built from the returned length, since the buffer's contents are not terminated
  // by the call.
  EXPECT_EQ(std::string(buffer, static_cast<std::size_t>(n)),
            std::filesystem::read_symlink("/proc/self/exe").string());
  // Pid 0 must be refused here although the shared lookup accepts it: otherwise the caller would
  // get its own path as the answer for another process.
  EXPECT_LE(processes.procPidPath(0, buffer, sizeof(buffer)), 0);
  EXPECT_LE(processes.procPidPath(-5, buffer, sizeof(buffer)), 0);
  EXPECT_EQ(processes.auditTokenToPid(auditTokenForPid(4242)), 4242);
}

TEST_F(RealProcessTest, RootedReaderReadsBelowItsRoot) {
  // The trailing "/" is dropped by the constructor, so joining it with "/Applications/..." leaves
  // a single slash.
  RootedInfoPlistReader rooted(dir.path().string() + "/");
  auto info = rooted.readDictionary("/Applications/Browser.app/Contents/Info.plist");
  ASSERT_TRUE(info);
  EXPECT_EQ(*info->find("CFBundleIdentifier"), PlistValue("com.example.Browser"));
  EXPECT_FALSE(rooted.readDictionary("/Applications/Missing.app/Contents/Info.plist"));
}

// A stamp only for a file that has stood still a while: the file system's clock is coarse, so a
// file changed just now could change again with the same stamp.
TEST_F(RealProcessTest, RootedReaderStampsSettledFilesOnly) {
  RootedInfoPlistReader rooted(dir.path().string());
  dir.write("A.app/Contents/Info.plist", testing::infoPlist("com.example.A"));
  EXPECT_EQ(rooted.stamp("/A.app/Contents/Info.plist"), std::nullopt) << "changed just now";
  EXPECT_EQ(rooted.stamp("/B.app/Contents/Info.plist"), std::nullopt) << "missing";
  // After 2.1 seconds the whole-second difference is at least 2 wherever in a second the file was
  // written: 10.0 gives 12.1 and 10.9 gives 13.0. A shorter wait could fail now and then.
  std::this_thread::sleep_for(std::chrono::milliseconds(2100));
  const auto settled = rooted.stamp("/A.app/Contents/Info.plist");
  ASSERT_TRUE(settled.has_value());
  // An untouched file must give an equal stamp each time, or a comparison of stamps would report
  // changes that never happened.
  EXPECT_EQ(rooted.stamp("/A.app/Contents/Info.plist"), settled);
  // The rename puts another, freshly written file under the same path. Its change time is recent,
  // so the path loses its stamp again even though the earlier file had settled.
  std::filesystem::rename(dir.write("new.plist", testing::infoPlist("com.example.B")),
                          dir.path() / "A.app/Contents/Info.plist");
  EXPECT_EQ(rooted.stamp("/A.app/Contents/Info.plist"), std::nullopt);
}

TEST_F(RealProcessTest, VerdictsOnRealProcesses) {
  testing::LogCapture log;
  auto host = std::make_shared<ConfigurationStore>();
  auto clock = std::make_shared<ManualTimeSource>(1'800'000'000.0);
  PlistDictionary blocked;
  // The value lies 60 above the clock's 1'800'000'000. Nothing in this test moves the clock, so
  // the entry is still ahead of it at each verdict.
  blocked.entries.emplace_back("com.example.Editor", 1'800'000'060.0);
  PlistDictionary vendor;
  vendor.entries.emplace_back("blocked", std::move(blocked));
  host->setFilterConfiguration(vendor);
  auto provider =
      FilterDataProvider::create({host, std::make_shared<LinuxProcessLayer>(),
                                  std::make_shared<RootedInfoPlistReader>("/"), clock, nullptr});
  provider->startFilterWithCompletionHandler([](auto) {});

  ChildProcess editor(editorExec, {"30"});
  ChildProcess helper(browserExec, {"30"});
  ChildProcess tool(toolExec, {"30"});
  // A flow carries only the token bytes of its process, so the provider has to find the owner
  // through /proc as ownerOf does.
  const auto flowOf = [](pid_t pid) {
    FilterFlow flow;
    flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
    flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{"93.184.216.34", 443};
    return flow;
  };
  EXPECT_EQ(provider->handleNewFlow(flowOf(editor.pid())).verdict.kind, NewFlowVerdict::Kind::drop);
  EXPECT_EQ(provider->handleInboundDataFromFlow(flowOf(editor.pid()), 0, {}).verdict.kind,
            DataVerdict::Kind::drop);
  // Kept in a variable because the same flow is used again after the configuration changes and
  // after its process ends.
  const auto watched = flowOf(helper.pid());
  // Browser is not in the blocked list yet, so the flow is neither dropped nor let go: its data
  // stays under watch, which makes the later cut possible.
  EXPECT_EQ(provider->handleNewFlow(watched).verdict.kind, NewFlowVerdict::Kind::filterData);
  // The tool lies outside any .app folder, so there is no identifier to look up in the list.
  EXPECT_EQ(provider->handleNewFlow(flowOf(tool.pid())).decidedBy, DecidedBy::noOwner);

  // The browser is blocked while its flow is open: the next window, either way, cuts it.
  PlistDictionary later;
  later.entries.emplace_back("com.example.Browser", 1'800'000'060.0);
  PlistDictionary laterVendor;
  laterVendor.entries.emplace_back("blocked", std::move(later));
  // The new list holds Browser alone and is applied while the provider is running, without
  // starting it again.
  host->changeConfiguration(laterVendor);
  EXPECT_EQ(provider->handleOutboundDataFromFlow(watched, 131072, {}).verdict.kind,
            DataVerdict::Kind::drop);
  helper.stop();
  // Browser is still on the list here. The result changes only because the pid no longer leads to
  // a path, so an owner found earlier for this flow must not decide it.
  EXPECT_EQ(provider->handleInboundDataFromFlow(watched, 0, {}).decidedBy, DecidedBy::noOwner)
      << "a flow whose process is gone passes";
}

}  // namespace
}  // namespace tey
