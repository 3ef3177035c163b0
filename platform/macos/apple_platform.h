// The host layer's interfaces on the real frameworks: processes through libproc and BSM,
// Info.plist files through Foundation, the log through unified logging, and the vendor
// configuration turned into the value tree the core reads.
#pragma once

#import <Foundation/Foundation.h>

#include <memory>
#include <optional>
#include <string>

#include "common/plist_value.h"
#include "judge/filter_log.h"
#include "ownership/process_layer.h"

namespace tey::macos {

// audit_token_to_pid, proc_pidpath, and the Security framework's reading of the process's code:
// its signing identifier, and whether this extension's own team signed it. Thread-safe.
class AppleProcessLayer final : public ProcessLayer {
 public:
  std::int32_t auditTokenToPid(const AuditToken& token) const override;
  int procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const override;
  // proc_pidpath_audittoken, which names the token's own process where a pid may have been
  // taken by another; proc_pidpath where the system is older than macOS 11.
  int procPidPathOfToken(const AuditToken& token, std::int32_t pid, char* buffer,
                         std::uint32_t size) const override;
  // The running code's signing identifier (kSecCodeInfoIdentifier), once its signature checks
  // valid; nothing for unsigned code. A token that carries a pid alone (the command's `why PID`)
  // is asked by that pid.
  std::optional<std::string> signingIdentifier(const AuditToken& token) const override;
  // False, not absent, when this extension itself carries no team (an unsigned build): then
  // nothing may claim to be ours.
  std::optional<bool> signedByOwnTeam(const AuditToken& token) const override;
  // audit_token_to_euid: whose own blocks apply to the flow beside everyone's.
  std::optional<std::uint32_t> auditTokenToEuid(const AuditToken& token) const override;
};

// Info.plist files read with the same limits as everywhere (regular files only, at most
// 1 MiB, opened without blocking) and parsed by Foundation. Thread-safe.
class FoundationInfoPlistReader final : public InfoPlistReader {
 public:
  std::optional<PlistDictionary> readDictionary(const std::string& path) const override;
  std::optional<FileStamp> stamp(const std::string& path) const override;
};

// os_log with subsystem and category of the channel. A line is formatted only when the level is
// enabled (the channel asks isEnabled first); every message of this system is public.
class OsLogBackend final : public LogBackend {
 public:
  OsLogBackend(const char* subsystem, const char* category);
  bool isEnabled(LogLevel level) const override;
  void write(LogLevel level, std::string_view subsystem, std::string_view category,
             std::string_view message) override;

 private:
  struct Handle;
  std::shared_ptr<Handle> log_;
};

// A property-list object of Foundation (dictionary, array, string, number, boolean, date,
// data) as the value tree; booleans stay booleans, integers stay integers. Nothing for any
// other class or nesting deeper than the readers allow, with the reason.
std::optional<PlistValue> plistValueFromObject(id object, std::string* problem = nullptr);
// The reverse: a Foundation property-list object for the value tree. Dictionary keys that are
// not text (which no Foundation dictionary of ours holds) and text that is not UTF-8 are left
// out.
id objectFromPlistValue(const PlistValue& value);

}  // namespace tey::macos
