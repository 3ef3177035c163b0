/*
 * Builds a macOS configuration profile that sets up the content filter with its block list, allows
 * the system extension, and lets the app start at login. configurationProfile fills one dictionary
 * per payload with put, gives each its identity through payloadKeys and nests them in the outer
 * profile. The identifiers share a base made from the app's bundle ID and the team identifier, and
 * the UUIDs follow from them, so the same team gets the same identities each time. The team
 * identifier goes in as given, so whyNotTeamId has to be asked beforehand.
 */
#include "companion/mobileconfig.h"

#include "blocklist/list_keys.h"
#include "common/name_uuid.h"

namespace tey {

namespace {

// Appends without looking for the key, so a key must be put only once into a dictionary.
void put(PlistDictionary& dictionary, std::string_view key, PlistValue value) {
  dictionary.entries.emplace_back(std::string(key), std::move(value));
}

// The keys every payload carries; the UUID follows from the identifier.
void payloadKeys(PlistDictionary& payload, const char* type, const std::string& identifier,
                 const std::string& displayName) {
  put(payload, "PayloadType", PlistValue(type));
  put(payload, "PayloadVersion", PlistValue(std::int64_t{1}));
  put(payload, "PayloadIdentifier", PlistValue(identifier));
  put(payload, "PayloadUUID", PlistValue(uuidText(nameUuid(kDnsNamespace, identifier))));
  put(payload, "PayloadDisplayName", PlistValue(displayName));
}

PlistArray strings(std::initializer_list<std::string> values) {
  PlistArray out;
  for (const auto& value : values) out.emplace_back(value);
  return out;
}

}  // namespace

// The length is checked first: "ABC" gets the first message, while "abcde12345" passes that check
// and gets the second for its small letters.
std::optional<std::string> whyNotTeamId(std::string_view teamId) {
  if (teamId.size() != 10) return "a team identifier has ten letters and digits (ABCDE12345)";
  for (const char c : teamId) {
    if (!((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) {
      return "a team identifier has upper-case letters and digits only (ABCDE12345)";
    }
  }
  return std::nullopt;
}

// The team identifier is set between quotes unescaped. Text that passes whyNotTeamId has no quote
// in it that could end the string early.
std::string extensionRequirement(std::string_view teamId) {
  return std::string("anchor apple generic and identifier \"") + kExtensionBundleId +
         "\" and (certificate leaf[field.1.2.840.113635.100.6.1.9] /* exists */ or certificate "
         "1[field.1.2.840.113635.100.6.2.6] /* exists */ and certificate "
         "leaf[field.1.2.840.113635.100.6.1.13] /* exists */ and certificate leaf[subject.OU] = "
         "\"" +
         std::string(teamId) + "\")";
}

PlistDictionary configurationProfile(const ProfileRequest& request) {
  // macOS replaces an installed profile by its identifier, so another base would add a second
  // profile beside the old one.
  const std::string base = std::string(kCompanionBundleId) + ".profile." + request.teamId;

  // All the IDs get the same end, the request's.
  PlistDictionary blocked;
  for (const auto& id : request.ids)
    put(blocked, id.c_str(), PlistValue(secondsSince1970(request.until)));
  PlistDictionary vendor;
  if (request.user) {
    // Everyone's list stays present and empty, as every reader expects it.
    PlistDictionary users;
    // Property list keys are text, so uid 501 becomes the key "501".
    put(users, std::to_string(*request.user).c_str(), PlistValue(std::move(blocked)));
    put(vendor, kBlockedKey, PlistValue(PlistDictionary{}));
    put(vendor, kBlockedForUsersKey, PlistValue(std::move(users)));
  } else {
    put(vendor, kBlockedKey, PlistValue(std::move(blocked)));
  }

  PlistDictionary filter;
  payloadKeys(filter, "com.apple.webcontent-filter", base + ".webcontent-filter",
              request.name + ": content filter");
  put(filter, "FilterType", PlistValue("Plugin"));
  put(filter, "UserDefinedName", PlistValue(request.name));
  put(filter, "PluginBundleID", PlistValue(kCompanionBundleId));
  // A filter data provider judges socket flows; filtering packets would take a packet provider,
  // and the payload names none.
  put(filter, "FilterSockets", PlistValue(true));
  put(filter, "FilterPackets", PlistValue(false));
  put(filter, "FilterDataProviderBundleIdentifier", PlistValue(kExtensionBundleId));
  put(filter, "FilterDataProviderDesignatedRequirement",
      PlistValue(extensionRequirement(request.teamId)));
  put(filter, "FilterGrade", PlistValue("firewall"));
  put(filter, "VendorConfig", PlistValue(std::move(vendor)));
  // Once installed, this is the organization that isManagedConfiguration looks for. Without one,
  // only a denied save tells that the configuration is a profile's.
  if (request.organization) put(filter, "Organization", PlistValue(*request.organization));

  // The policy's dictionaries are keyed by team identifier, each with an array as value, even for
  // a single entry.
  PlistDictionary allowedExtensions;
  put(allowedExtensions, request.teamId.c_str(), PlistValue(strings({kExtensionBundleId})));
  PlistDictionary allowedTypes;
  put(allowedTypes, request.teamId.c_str(), PlistValue(strings({"NetworkExtension"})));
  PlistDictionary policy;
  payloadKeys(policy, "com.apple.system-extension-policy", base + ".system-extension-policy",
              request.name + ": system extension");
  put(policy, "AllowedSystemExtensions", PlistValue(std::move(allowedExtensions)));
  put(policy, "AllowedSystemExtensionTypes", PlistValue(std::move(allowedTypes)));
  // macOS 15 lets a person switch an extension off in System Settings unless this names it.
  PlistDictionary nonRemovable;
  put(nonRemovable, request.teamId.c_str(), PlistValue(strings({kExtensionBundleId})));
  put(policy, "NonRemovableFromUISystemExtensions", PlistValue(std::move(nonRemovable)));

  // The app starts at login and activates the extension: on a managed Mac nobody runs install.
  PlistDictionary rule;
  // Matches by signing team, so it covers every login item the team signs, not just this app.
  put(rule, "RuleType", PlistValue("TeamIdentifier"));
  put(rule, "RuleValue", PlistValue(request.teamId));
  put(rule, "Comment", PlistValue(request.name + " starts at login and activates its filter"));
  PlistArray rules;
  rules.emplace_back(std::move(rule));
  PlistDictionary loginItems;
  payloadKeys(loginItems, "com.apple.servicemanagement", base + ".servicemanagement",
              request.name + ": login item");
  put(loginItems, "Rules", PlistValue(std::move(rules)));
  PlistDictionary app;
  // The payload type is the app's own bundle ID, which makes its keys managed preferences of the
  // app.
  payloadKeys(app, kCompanionBundleId, base + ".app", request.name + ": start at login");
  put(app, kStartAtLoginKey, PlistValue(true));

  PlistDictionary profile;
  PlistArray content;
  // The payloads are moved from here on, so they must be complete before this point.
  content.emplace_back(std::move(filter));
  content.emplace_back(std::move(policy));
  content.emplace_back(std::move(loginItems));
  content.emplace_back(std::move(app));
  put(profile, "PayloadContent", PlistValue(std::move(content)));
  payloadKeys(profile, "Configuration", base, request.name);
  put(profile, "PayloadDescription",
      PlistValue("Blocks the network connections of chosen applications, with the content "
                 "filter of " +
                 request.name + "."));
  // Installs the profile for the whole machine rather than for one user.
  put(profile, "PayloadScope", PlistValue("System"));
  if (request.organization) put(profile, "PayloadOrganization", PlistValue(*request.organization));
  return profile;
}

}  // namespace tey
