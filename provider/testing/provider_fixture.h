// A provider wired to the in-memory host, the fake process layer, real Info.plist files below a
// temporary root, a settable clock and a log capture.
#pragma once

#include <gtest/gtest.h>

#include <cstring>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "common/testing/temp_dir.h"
#include "common/time_source.h"
#include "judge/testing/log_capture.h"
#include "ownership/simulated_process_table.h"
#include "ownership/testing/disk_info_plist_reader.h"
#include "provider/filter_data_provider.h"
#include "provider/testing/simulated_filter_host.h"

namespace tey::testing {

// Seconds since 1970. Tests write block ends as offsets from it, and the clock stands still until
// a test moves it.
inline constexpr double kStart = 1'800'000'000.0;

// Builds a dictionary whose "blocked" key holds one end time per ID. An empty map still yields the
// key with an empty dictionary, unlike a plain PlistDictionary{}.
inline PlistDictionary vendorBlocking(const std::map<std::string, double>& entries) {
  PlistDictionary blocked;
  for (const auto& [id, until] : entries) blocked.entries.emplace_back(id, until);
  PlistDictionary vendor;
  vendor.entries.emplace_back("blocked", std::move(blocked));
  return vendor;
}

// vendor with users' own blocks beside everyone's: "blockedForUsers", key (a uid, or whatever a
// test writes in its place) -> ID -> end.
inline PlistDictionary withUserBlocks(
    PlistDictionary vendor, const std::map<std::string, std::map<std::string, double>>& users) {
  PlistDictionary sections;
  for (const auto& [key, entries] : users) {
    sections.entries.emplace_back(key, *vendorBlocking(entries).find("blocked"));
  }
  vendor.entries.emplace_back("blockedForUsers", std::move(sections));
  return vendor;
}

class ProviderFixture : public ::testing::Test {
 protected:
  // Creates the provider without starting it, so a derived fixture can add apps and a
  // configuration first. The null last dependency leaves out a process identifier.
  void SetUp() override {
    clock->set(kStart);
    provider = FilterDataProvider::create({host, processes, files, clock, nullptr});
  }

  // An app whose executable runs as pid, with an Info.plist naming identifier (none if empty).
  void addApp(std::int32_t pid, const std::string& bundlePath, const std::string& identifier) {
    // The path must begin with a slash, which substr(1) removes so that the file lands below the
    // temporary root. "/Applications/Editor.app" is written as
    // "Applications/Editor.app/Contents/Info.plist", while the process table keeps the absolute
    // path.
    if (!identifier.empty())
      root.write(bundlePath.substr(1) + "/Contents/Info.plist", infoPlist(identifier));
    processes->setPath(pid, bundlePath + "/Contents/MacOS/Exec");
  }

  void start() {
    provider->startFilterWithCompletionHandler([](std::optional<HostError>) {});
  }

  // The default host is a public address, so a flow passes the local-destination step unless a
  // test names another host. The pid may be 0 or negative to make an invalid owner.
  static FilterFlow flowOf(std::int32_t pid, std::string host = "93.184.216.34") {
    FilterFlow flow;
    flow.sourceAppAuditToken = auditTokenBytesForPid(pid);
    flow.endpoints.remoteFlowEndpoint = FlowEndpoints::HostPort{std::move(host), 443};
    return flow;
  }

  Decision<DataVerdict> inbound(const FilterFlow& flow) {
    // Offset 0 and no bytes, since these tests judge the flow and not its content.
    return provider->handleInboundDataFromFlow(flow, 0, {});
  }
  Decision<DataVerdict> outbound(const FilterFlow& flow) {
    return provider->handleOutboundDataFromFlow(flow, 0, {});
  }

  // Must stay above files, which is initialised from its path. Members are destroyed in reverse
  // order, so the provider goes before the host, the log and the directory.
  TempDir root;
  LogCapture log;
  std::shared_ptr<SimulatedFilterHost> host = std::make_shared<SimulatedFilterHost>();
  std::shared_ptr<SimulatedProcessTable> processes = std::make_shared<SimulatedProcessTable>();
  std::shared_ptr<DiskInfoPlistReader> files =
      std::make_shared<DiskInfoPlistReader>(root.path().string());
  std::shared_ptr<ManualTimeSource> clock = std::make_shared<ManualTimeSource>();
  std::shared_ptr<FilterDataProvider> provider;
};

}  // namespace tey::testing
