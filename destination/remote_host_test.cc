/*
 * Runs remoteHost over a table of flows, each pairing a system version and its endpoint fields
 * with the host expected back. Several rows also fill the other version's field or a fallback
 * name, to show which source is passed over.
 */
#include "destination/remote_host.h"

#include <gtest/gtest.h>

namespace tey {
namespace {

using HostPort = FlowEndpoints::HostPort;
using HostEndpoint = FlowEndpoints::HostEndpoint;
using Other = FlowEndpoints::OtherKind;

TEST(RemoteHost, PicksTheSourceByVersion) {
  struct Case {
    const char* name;
    // Filled by position: version flag, new-style endpoint, old-style endpoint, hostname.
    // Reordering the fields of FlowEndpoints changes what the rows mean.
    FlowEndpoints flow;
    std::optional<std::string> host;
  };
  const Case cases[] = {
      {"15: scope cut", {true, HostPort{"fe80::1%en0", 443}, {}, {}}, "fe80::1"},
      {"15: plain text", {true, HostPort{"192.168.1.10", 443}, {}, "name"}, "192.168.1.10"},
      {"15: letter case kept", {true, HostPort{"Example.COM", 443}, {}, {}}, "Example.COM"},
      {"15: empty host stops", {true, HostPort{"", 443}, {}, "fallback"}, std::nullopt},
      {"15: only % stops", {true, HostPort{"%%%", 443}, {}, "fallback"}, std::nullopt},
      {"15: leading % skipped", {true, HostPort{"%%a%b", 443}, {}, {}}, "a"},
      {"15: no endpoint", {true, {}, {}, "Host.Example"}, "Host.Example"},
      {"15: other kind, no name", {true, Other{}, {}, {}}, std::nullopt},
      {"15: other kind, name", {true, Other{}, {}, "n%x"}, "n%x"},
      {"15: old-style ignored", {true, {}, HostEndpoint{"old"}, {}}, std::nullopt},
      {"14: host endpoint uncut", {false, {}, HostEndpoint{"fe80::1%en0"}, "x"}, "fe80::1%en0"},
      {"14: empty hostname kept", {false, {}, HostEndpoint{""}, "x"}, ""},
      {"14: new-style ignored", {false, HostPort{"new", 1}, {}, "name"}, "name"},
      {"14: other class", {false, {}, Other{}, "Name.Example"}, "Name.Example"},
      {"14: nothing", {false, {}, {}, {}}, std::nullopt},
  };
  for (const auto& c : cases) {
    const auto host = remoteHost(c.flow);
    // The view is copied into a string so both sides have one type. Nullopt and "" stay different,
    // which "15: empty host stops" and "14: empty hostname kept" depend on.
    EXPECT_EQ(host ? std::optional<std::string>(*host) : std::nullopt, c.host) << c.name;
  }
}

}  // namespace
}  // namespace tey
