/*
 * Explains for one process which application owns it and what the block list decides about it,
 * then prints that as JSON or as text. explainBundleOwner goes from the process ID to the
 * executable, its bundle and the bundle's identifier, and stops at the first one it cannot find.
 * printBundleOwner only formats the result, so the fields left empty show how far the search came.
 * Both take the time from the caller; pass the same one so that verdict and text agree.
 */
#include "companion/bundle_owner.h"

#include <nlohmann/json.hpp>

#include "common/escape_text.h"
#include "common/json_line.h"
#include "ownership/app_bundle_path.h"
#include "ownership/app_owner_resolver.h"
#include "ownership/process_path.h"
#include "ownership/signing_identifiers.h"

namespace tey {

BundleOwner explainBundleOwner(const ProcessLayer& processes,
                               std::shared_ptr<const InfoPlistReader> files, std::int32_t pid,
                               const ExpiryMap& blocks, WallTime now) {
  BundleOwner owner;
  owner.pid = pid;
  owner.path = processPath(processes, pid);
  // An early return leaves step as BundleOwner sets it at first, since no verdict can be reached
  // without an identifier.
  if (!owner.path) return owner;
  owner.bundlePath = appBundlePath(*owner.path);
  if (!owner.bundlePath) return owner;
  AppOwnerResolver resolver(std::move(files));
  owner.bundleIdentifier = resolver.bundleIdentifier(*owner.bundlePath);
  if (!owner.bundleIdentifier) {
    // The signature is asked only when the Info.plist gave no identifier, and fromSignature
    // records that for the output.
    SigningIdentifiers signers;
    std::string signed_;
    if (!signers.identifierInto(processes, auditTokenForPid(pid), signed_)) return owner;
    owner.bundleIdentifier = std::move(signed_);
    owner.fromSignature = true;
  }
  // This is filled in before the exemptions are tested, so an exempt application that is on the
  // list still carries its end. An end equal to now does not count.
  if (const auto found = blocks.find(*owner.bundleIdentifier);
      found != blocks.end() && wallTimeFromSeconds(found->second) > now) {
    owner.blockedUntil = wallTimeFromSeconds(found->second);
  }
  // The same order as the filter's: the exemptions before the list.
  if (isOwnProduct(*owner.bundleIdentifier)) {
    owner.step = DecidedBy::ownProduct;
  } else if (isSystemLocation(*owner.bundlePath)) {
    owner.step = DecidedBy::systemLocation;
  } else if (isBlocked(std::string_view(*owner.bundleIdentifier), *owner.bundlePath, blocks, now)) {
    owner.step = DecidedBy::blocked;
  } else {
    owner.step = DecidedBy::notBlocked;
  }
  return owner;
}

int printBundleOwner(const BundleOwner& owner, bool json, WallTime now, CtlStreams io) {
  // A missing value becomes null rather than a missing key, so each JSON answer has the same keys.
  const auto orNull = [](const std::optional<std::string>& text) {
    return text ? nlohmann::ordered_json(*text) : nlohmann::ordered_json(nullptr);
  };
  if (json) {
    io.out << jsonLine({{"pid", owner.pid},
                        {"path", orNull(owner.path)},
                        {"bundlePath", orNull(owner.bundlePath)},
                        {"bundleIdentifier", orNull(owner.bundleIdentifier)},
                        {"identifierFrom",
                         owner.bundleIdentifier
                             ? nlohmann::ordered_json(owner.fromSignature ? "code-signature"
                                                                          : "info-plist")
                             : nlohmann::ordered_json(nullptr)},
                        {"verdict", decidedByName(owner.step)},
                        {"blockedUntil",
                         owner.blockedUntil
                             ? nlohmann::ordered_json(secondsSince1970(*owner.blockedUntil))
                             : nlohmann::ordered_json(nullptr)}})
           << "\n";
    return 0;
  }
  const auto line = [&](const char* label, const std::optional<std::string>& value,
                        const char* missing) {
    io.out << label << escaped(value ? *value : missing) << "\n";
  };
  io.out << "process " << owner.pid << "\n";
  line("executable: ", owner.path, "(cannot be read)");
  // Each line appears only if the step before it succeeded, so just the first failure is
  // explained: without a path, the bundle and identifier lines are left out and the verdict
  // follows.
  if (owner.path) line("bundle:     ", owner.bundlePath, "(none: not inside an application)");
  if (owner.bundlePath) {
    line("identifier: ", owner.bundleIdentifier,
         "(neither its Info.plist nor a code signature names one)");
    if (owner.fromSignature)
      io.out << "            (its code signature's: its Info.plist names none)\n";
  }
  io.out << "verdict:    ";
  switch (owner.step) {
    case DecidedBy::blocked:
      io.out << "blocked until " << untilText(*owner.blockedUntil, now) << "\n";
      break;
    case DecidedBy::ownProduct:
      io.out << "exempt: this blocker\n";
      break;
    case DecidedBy::systemLocation:
      io.out << "exempt: a system location\n";
      break;
    case DecidedBy::notBlocked:
      io.out << "not blocked; its connections are watched\n";
      break;
    // Any other step lands here, including that of a search that stopped early.
    default:
      io.out << "no owner the filter can name; its connections pass\n";
  }
  return 0;
}

}  // namespace tey
