/*
 * Builds a configuration profile from a request, writes it as an XML property list, parses that
 * text back and checks the parsed result, so the assertions see what a reader of the document
 * would get. madeAndRead makes that round trip and payloadOfType picks one payload out of it by
 * its type. The tests share the constant kRequest and change copies of it. The last test takes
 * another path: it runs the profile verb with words that must be refused and looks at the exit
 * status and both streams.
 */
#include "companion/mobileconfig.h"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "blocklist/filter_block_list.h"
#include "common/plist_reader.h"
#include "common/plist_writer.h"
#include "companion/testing/verb_table.h"

namespace tey {
namespace {

using ::testing::HasSubstr;

// Lets a table pair a key with the kind its value must have; hasType maps each kind to the C++
// type that holds it.
enum class Type { string, integer, real, boolean, dictionary, array };

// Asks the value for the matching C++ type and looks only at whether a pointer comes back.
// Integers are std::int64_t and reals double, so the two are told apart.
bool hasType(const PlistValue& value, Type type) {
  switch (type) {
    case Type::string:
      return value.as<std::string>() != nullptr;
    case Type::integer:
      return value.as<std::int64_t>() != nullptr;
    case Type::real:
      return value.as<double>() != nullptr;
    case Type::boolean:
      return value.as<bool>() != nullptr;
    case Type::dictionary:
      return value.as<PlistDictionary>() != nullptr;
    case Type::array:
      return value.as<PlistArray>() != nullptr;
  }
  // Reached only by a value outside the enumerators. Since the switch has no default, compilers
  // that check enum switches can point out a kind added without a case.
  return false;
}

// Returns a reference into the profile, which must therefore outlive it: callers keep the parsed
// profile in a local. The first payload of the type wins; entries that are no dictionary or have
// no PayloadType are passed over.
const PlistDictionary& payloadOfType(const PlistDictionary& profile, std::string_view type) {
  // Static, so that the reference returned after a failed search stays valid.
  static const PlistDictionary none;
  for (const auto& payload : *profile.find("PayloadContent")->as<PlistArray>()) {
    const auto* dictionary = payload.as<PlistDictionary>();
    const auto* payloadType = dictionary ? dictionary->find("PayloadType") : nullptr;
    if (payloadType && *payloadType->as<std::string>() == type) return *dictionary;
  }
  ADD_FAILURE() << "no payload " << type;
  return none;
}

// The profile as macOS reads it: the XML document parsed back.
PlistDictionary madeAndRead(const ProfileRequest& request) {
  // Kept in a local so that a failed parse can print the whole document in its message.
  const auto document = xmlPropertyList(PlistValue(configurationProfile(request)));
  auto value = parsePropertyList(document);
  EXPECT_TRUE(value.has_value()) << document;
  // EXPECT_TRUE does not end the function, so a failed parse still needs something to return: an
  // empty dictionary.
  return value ? std::move(*value->as<PlistDictionary>()) : PlistDictionary{};
}

// Leaves user and organization unset: the blocks are everyone's and no organization is named.
// Tests that need either set it on a copy.
const ProfileRequest kRequest{{"com.example.Chat", "com.example.Games"},
                              wallTimeFromSeconds(1'800'000'000),
                              "ABCDE12345",
                              "Focus"};

TEST(Mobileconfig, CarriesEveryDocumentedKeyWithItsType) {
  const auto profile = madeAndRead(kRequest);
  // Required of the outer profile and of each payload alike; the loop below appends them to the
  // row's own keys.
  const std::vector<std::pair<const char*, Type>> common = {
      {"PayloadType", Type::string},        {"PayloadVersion", Type::integer},
      {"PayloadIdentifier", Type::string},  {"PayloadUUID", Type::string},
      {"PayloadDisplayName", Type::string},
  };
  // The payload is held by reference, so the rows look into the local profile rather than at
  // copies.
  const struct {
    const PlistDictionary& payload;
    std::vector<std::pair<const char*, Type>> keys;
  } payloads[] = {
      {profile,
       {{"PayloadContent", Type::array},
        {"PayloadScope", Type::string},
        {"PayloadDescription", Type::string}}},
      {payloadOfType(profile, "com.apple.webcontent-filter"),
       {{"FilterType", Type::string},
        {"UserDefinedName", Type::string},
        {"PluginBundleID", Type::string},
        {"FilterSockets", Type::boolean},
        {"FilterPackets", Type::boolean},
        {"FilterDataProviderBundleIdentifier", Type::string},
        {"FilterDataProviderDesignatedRequirement", Type::string},
        {"FilterGrade", Type::string},
        {"VendorConfig", Type::dictionary}}},
      {payloadOfType(profile, "com.apple.system-extension-policy"),
       {{"AllowedSystemExtensions", Type::dictionary},
        {"AllowedSystemExtensionTypes", Type::dictionary},
        {"NonRemovableFromUISystemExtensions", Type::dictionary}}},
      {payloadOfType(profile, "com.apple.servicemanagement"), {{"Rules", Type::array}}},
      {payloadOfType(profile, "com.pelmo.tey"), {{"StartAtLogin", Type::boolean}}},
  };
  for (const auto& [payload, keys] : payloads) {
    // The row is const, so its keys are copied before the common ones are appended.
    auto all = keys;
    all.insert(all.end(), common.begin(), common.end());
    for (const auto& [key, type] : all) {
      SCOPED_TRACE(key);
      const auto* value = payload.find(key);
      // Must be an ASSERT, because the next check dereferences the value.
      ASSERT_NE(value, nullptr);
      EXPECT_TRUE(hasType(*value, type));
    }
  }
  EXPECT_EQ(*profile.find("PayloadType")->as<std::string>(), "Configuration");
  const auto& filter = payloadOfType(profile, "com.apple.webcontent-filter");
  EXPECT_EQ(*filter.find("FilterType")->as<std::string>(), "Plugin");
  EXPECT_EQ(*filter.find("FilterGrade")->as<std::string>(), "firewall");
  EXPECT_EQ(*filter.find("FilterDataProviderBundleIdentifier")->as<std::string>(),
            "com.pelmo.tey.filter");
  // Only the clause that ties the leaf certificate to the team is matched, so the rest of the
  // requirement may change without failing this test.
  EXPECT_THAT(*filter.find("FilterDataProviderDesignatedRequirement")->as<std::string>(),
              HasSubstr("certificate leaf[subject.OU] = \"ABCDE12345\""));
  const auto& policy = payloadOfType(profile, "com.apple.system-extension-policy");
  // The policy maps a team to an array of bundle identifiers: "ABCDE12345" to an array that starts
  // with "com.pelmo.tey.filter". NonRemovableFromUISystemExtensions below has the same shape.
  const auto* allowed = policy.find("AllowedSystemExtensions")->as<PlistDictionary>();
  ASSERT_NE(allowed->find("ABCDE12345"), nullptr);
  EXPECT_EQ(*(*allowed->find("ABCDE12345")->as<PlistArray>())[0].as<std::string>(),
            "com.pelmo.tey.filter");
  // A person cannot switch it off in System Settings (macOS 15).
  const auto* fixed = policy.find("NonRemovableFromUISystemExtensions")->as<PlistDictionary>();
  ASSERT_NE(fixed->find("ABCDE12345"), nullptr);
  EXPECT_EQ(*(*fixed->find("ABCDE12345")->as<PlistArray>())[0].as<std::string>(),
            "com.pelmo.tey.filter");
  // The app starts at login, where it activates the extension; a person cannot turn that off.
  const auto& rule =
      *(*payloadOfType(profile, "com.apple.servicemanagement").find("Rules")->as<PlistArray>())[0]
           .as<PlistDictionary>();
  EXPECT_EQ(*rule.find("RuleType")->as<std::string>(), "TeamIdentifier");
  EXPECT_EQ(*rule.find("RuleValue")->as<std::string>(), "ABCDE12345");
  EXPECT_TRUE(*payloadOfType(profile, "com.pelmo.tey").find("StartAtLogin")->as<bool>());
  // No organization unless one is given; then the filter configuration names it.
  EXPECT_EQ(filter.find("Organization"), nullptr);
  // The organization goes to two places: Organization in the filter payload and
  // PayloadOrganization in the outer profile.
  auto managed = kRequest;
  managed.organization = "Example Corp";
  const auto theirs = madeAndRead(managed);
  EXPECT_EQ(
      *payloadOfType(theirs, "com.apple.webcontent-filter").find("Organization")->as<std::string>(),
      "Example Corp");
  EXPECT_EQ(*theirs.find("PayloadOrganization")->as<std::string>(), "Example Corp");
}

TEST(Mobileconfig, TheFilterReadsTheSameBlockListFromVendorConfig) {
  const auto profile = madeAndRead(kRequest);
  const auto& filter = payloadOfType(profile, "com.apple.webcontent-filter");
  // Gives the parsed VendorConfig to the filter's own reader, so the test fails if the profile and
  // the filter come to disagree about the format.
  const auto list =
      FilterBlockList::fromVendorConfiguration(*filter.find("VendorConfig")->as<PlistDictionary>());
  EXPECT_EQ(*list.expiry(),
            (ExpiryMap{{"com.example.Chat", 1'800'000'000}, {"com.example.Games", 1'800'000'000}}));
  // One user's own blocks: the filter reads them for that user alone.
  auto forOne = kRequest;
  // With a uid set, the same IDs move from everyone's list, now empty, to the list of user 501.
  forOne.user = 501;
  const auto theirProfile = madeAndRead(forOne);
  const auto& theirs = payloadOfType(theirProfile, "com.apple.webcontent-filter");
  const auto own =
      FilterBlockList::fromVendorConfiguration(*theirs.find("VendorConfig")->as<PlistDictionary>());
  EXPECT_TRUE(own.expiry()->empty());
  ASSERT_NE(own.forUser(501), nullptr);
  EXPECT_EQ(*own.forUser(501),
            (ExpiryMap{{"com.example.Chat", 1'800'000'000}, {"com.example.Games", 1'800'000'000}}));
}

TEST(Mobileconfig, UuidsAreStablePerTeamAndDistinctPerPayload) {
  // The profile's own UUID comes first, then those of the four payloads; mine[0] below relies on
  // that order.
  const auto uuids = [](const ProfileRequest& request) {
    const auto profile = madeAndRead(request);
    return std::vector<std::string>{
        *profile.find("PayloadUUID")->as<std::string>(),
        *payloadOfType(profile, "com.apple.webcontent-filter")
             .find("PayloadUUID")
             ->as<std::string>(),
        *payloadOfType(profile, "com.apple.system-extension-policy")
             .find("PayloadUUID")
             ->as<std::string>(),
        *payloadOfType(profile, "com.apple.servicemanagement")
             .find("PayloadUUID")
             ->as<std::string>(),
        *payloadOfType(profile, "com.pelmo.tey").find("PayloadUUID")->as<std::string>()};
  };
  // Changes the IDs and moves the end by 3600 seconds but keeps the team, so all five UUIDs must
  // stay equal.
  auto later = kRequest;
  later.ids = {"com.example.Other"};
  later.until += WallDuration(3600);
  EXPECT_EQ(uuids(kRequest), uuids(later)) << "a new list replaces the old profile";
  const auto mine = uuids(kRequest);
  // A set drops duplicates, so a size of five shows that no two UUIDs are the same.
  EXPECT_EQ(std::set<std::string>(mine.begin(), mine.end()).size(), 5u);
  auto otherTeam = kRequest;
  otherTeam.teamId = "ZYXWV98765";
  // Compares whole vectors: it passes as soon as one of the five UUIDs differs.
  EXPECT_NE(uuids(otherTeam), mine);
  // The 5 that opens the third group marks a name-based SHA-1 UUID; 8, 9, A or B opening the
  // fourth is the standard variant.
  EXPECT_THAT(mine[0], ::testing::MatchesRegex(
                           "[0-9A-F]{8}-[0-9A-F]{4}-5[0-9A-F]{3}-[89AB][0-9A-F]{3}-[0-9A-F]{12}"));
}

TEST(Mobileconfig, TheVerbRefusesWhatAProfileCannotHold) {
  // Each why is a part of the expected message. A quote inside the team identifier matters because
  // the requirement puts the team between quotes, where it would end the string early.
  const struct {
    std::vector<std::string> args;
    const char* why;
  } cases[] = {
      {{"profile", "com.example.Chat", "--for", "1h"}, "--team-id"},
      {{"profile", "com.example.Chat", "--for", "1h", "--team-id", "abc"}, "ten letters"},
      {{"profile", "com.example.Chat", "--for", "1h", "--team-id", "abcde12345"}, "upper-case"},
      {{"profile", "com.example.Chat", "--for", "1h", "--team-id", "ABCDE12345\"x"}, "ten letters"},
      {{"profile", "com.example.Chat", "--team-id", "ABCDE12345"}, "say how long"},
      {{"profile", "com.example.Chat\xff", "--for", "1h", "--team-id", "ABCDE12345"}, "UTF-8"},
      {{"profile", "com.example.Chat", "--for", "1h", "--team-id", "ABCDE12345", "--name", "a\nb"},
       "--name"},
      {{"profile", "com.example.Chat", "--for", "1h", "--team-id", "ABCDE12345", "--organization",
        "a\x1b"},
       "--organization"},
      {{"profile", "--for", "1h", "--team-id", "ABCDE12345"}, "at least one"},
  };
  for (const auto& c : cases) {
    const auto parsed = parseCtlOptions(c.args);
    // The words must get through the option parser, so that the refusal checked below comes from
    // the verb itself.
    ASSERT_TRUE(parsed.ok()) << parsed.failure().what;
    std::ostringstream out, err;
    // These refusals need no store, hence the null pointer.
    EXPECT_EQ(runSharedVerb(verbSpec(Verb::profile), nullptr, *parsed,
                            wallTimeFromSeconds(testing::kTableNow), {out, err}),
              kCtlBadInput)
        << c.why;
    EXPECT_THAT(err.str(), HasSubstr(c.why));
    // A refused profile leaves the output empty, so a redirected file does not hold part of a
    // document.
    EXPECT_EQ(out.str(), "");
  }
}

}  // namespace
}  // namespace tey
