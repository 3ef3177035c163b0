#include "platform/macos/apple_platform.h"

#import <CoreFoundation/CoreFoundation.h>
#import <Security/Security.h>
#include <bsm/libbsm.h>
#include <libproc.h>
#include <os/log.h>
#include <sys/stat.h>
#include <time.h>

#include <cstring>

#include "common/plist_reader.h"
#include "common/plist_tree_builder.h"

namespace tey::macos {
namespace {

constexpr std::size_t kMaxInfoPlistBytes = 1 << 20;

std::string textOf(NSString* text) {
  const char* utf8 = text.UTF8String;
  return utf8 ? std::string(utf8) : std::string();
}

void walk(id object, PlistTreeBuilder& builder) {
  if (builder.failed()) return;
  if ([object isKindOfClass:[NSDictionary class]]) {
    if (!builder.openDictionary()) return;
    [(NSDictionary*)object enumerateKeysAndObjectsUsingBlock:^(id key, id value, BOOL* stop) {
      if ([key isKindOfClass:[NSString class]]) {
        builder.key(textOf((NSString*)key));
      } else if ([key isKindOfClass:[NSNumber class]]) {
        builder.key(static_cast<std::int64_t>(((NSNumber*)key).longLongValue));
      } else {
        builder.fail("a dictionary key that is neither text nor a number");
      }
      walk(value, builder);
      if (builder.failed()) *stop = YES;
    }];
    builder.close();
  } else if ([object isKindOfClass:[NSArray class]]) {
    if (!builder.openArray()) return;
    NSArray* array = (NSArray*)object;
    for (NSUInteger i = 0; i < array.count && !builder.failed(); ++i) {
      walk([array objectAtIndex:i], builder);
    }
    builder.close();
  } else if ([object isKindOfClass:[NSString class]]) {
    builder.add(PlistValue(textOf((NSString*)object)));
  } else if ([object isKindOfClass:[NSNumber class]]) {
    NSNumber* number = (NSNumber*)object;
    const char type = number.objCType[0];
    if (CFGetTypeID((__bridge CFTypeRef)number) == CFBooleanGetTypeID()) {
      builder.add(PlistValue(number.longLongValue != 0));
    } else if (type == 'f' || type == 'd') {
      builder.add(PlistValue(number.doubleValue));
    } else if (type == 'Q' && number.unsignedLongLongValue > INT64_MAX) {
      builder.add(PlistValue(static_cast<double>(number.unsignedLongLongValue)));
    } else {
      builder.add(PlistValue(static_cast<std::int64_t>(number.longLongValue)));
    }
  } else if ([object isKindOfClass:[NSDate class]]) {
    builder.add(PlistValue(PlistDate{((NSDate*)object).timeIntervalSince1970}));
  } else if ([object isKindOfClass:[NSData class]]) {
    NSData* data = (NSData*)object;
    const auto* bytes = static_cast<const std::uint8_t*>(data.bytes);
    builder.add(PlistValue(PlistData{{bytes, bytes + data.length}}));
  } else {
    builder.fail("an object that is not a property-list value");
  }
}

}  // namespace

Expected<PlistValue> plistValueFromObject(id object) {
  PlistTreeBuilder builder(kMaxPlistDepth);
  walk(object, builder);
  return builder.finish();
}

id objectFromPlistValue(const PlistValue& value) {
  return std::visit(
      [](const auto& v) -> id {
        using T = std::decay_t<decltype(v)>;
        if constexpr (std::is_same_v<T, PlistDictionary>) {
          NSMutableDictionary* out = [NSMutableDictionary dictionary];
          for (const auto& [key, item] : v.entries) {
            const auto* text = std::get_if<std::string>(&key);
            NSString* name = text ? [NSString stringWithUTF8String:text->c_str()] : nil;
            id object = objectFromPlistValue(item);
            if (name != nil && object != nil) out[name] = object;
          }
          return out;
        } else if constexpr (std::is_same_v<T, PlistArray>) {
          NSMutableArray* out = [NSMutableArray array];
          for (const auto& item : v) {
            id object = objectFromPlistValue(item);
            if (object != nil) [out addObject:object];
          }
          return out;
        } else if constexpr (std::is_same_v<T, std::string>) {
          return [NSString stringWithUTF8String:v.c_str()];
        } else if constexpr (std::is_same_v<T, std::int64_t>) {
          return @(static_cast<long long>(v));
        } else if constexpr (std::is_same_v<T, double>) {
          return @(v);
        } else if constexpr (std::is_same_v<T, bool>) {
          return v ? @YES : @NO;
        } else if constexpr (std::is_same_v<T, PlistDate>) {
          return [NSDate dateWithTimeIntervalSince1970:v.secondsSince1970];
        } else {
          return [NSData dataWithBytes:v.bytes.data() length:v.bytes.size()];
        }
      },
      value.value);
}

std::int32_t AppleProcessLayer::auditTokenToPid(const AuditToken& token) const {
  audit_token_t record;
  static_assert(sizeof(record.val) == sizeof(token.val));
  std::memcpy(record.val, token.val.data(), sizeof(record.val));
  return audit_token_to_pid(record);
}

std::optional<std::uint32_t> AppleProcessLayer::auditTokenToEuid(const AuditToken& token) const {
  audit_token_t record;
  std::memcpy(record.val, token.val.data(), sizeof(record.val));
  return static_cast<std::uint32_t>(audit_token_to_euid(record));
}

int AppleProcessLayer::procPidPath(std::int32_t pid, char* buffer, std::uint32_t size) const {
  return proc_pidpath(pid, buffer, size);
}

int AppleProcessLayer::procPidPathOfToken(const AuditToken& token, std::int32_t pid, char* buffer,
                                          std::uint32_t size) const {
  if (@available(macOS 11.0, *)) {
    audit_token_t record;
    std::memcpy(record.val, token.val.data(), sizeof(record.val));
    return proc_pidpath_audittoken(&record, buffer, size);
  }
  return proc_pidpath(pid, buffer, size);
}

std::optional<std::string> AppleProcessLayer::signingIdentifier(const AuditToken& token) const {
  @autoreleasepool {
    // Only the pid's word set: a token made for a pid, not one the kernel gave.
    bool pidOnly = true;
    for (std::size_t i = 0; i < token.val.size(); ++i) {
      if (i != 5 && token.val[i] != 0) pidOnly = false;
    }
    NSDictionary* attributes = pidOnly
                                   ? @{(__bridge NSString*)kSecGuestAttributePid : @(token.val[5])}
                                   : @{
                                       (__bridge NSString*)kSecGuestAttributeAudit :
                                           [NSData dataWithBytes:token.val.data()
                                                          length:sizeof(token.val)]
                                     };
    SecCodeRef code = nullptr;
    if (SecCodeCopyGuestWithAttributes(nullptr, (__bridge CFDictionaryRef)attributes,
                                       kSecCSDefaultFlags, &code) != errSecSuccess) {
      return std::nullopt;
    }
    // Its signature's data is trusted only once the signature checks valid.
    CFDictionaryRef information = nullptr;
    const bool valid =
        SecCodeCheckValidity(code, kSecCSDefaultFlags, nullptr) == errSecSuccess &&
        SecCodeCopySigningInformation(code, kSecCSDefaultFlags, &information) == errSecSuccess &&
        information != nullptr;
    CFRelease(code);
    if (!valid) return std::nullopt;
    NSDictionary* info = CFBridgingRelease(information);
    id identifier = info[(__bridge NSString*)kSecCodeInfoIdentifier];
    if (![identifier isKindOfClass:[NSString class]]) return std::nullopt;  // unsigned
    const std::string text = textOf((NSString*)identifier);
    if (text.empty()) return std::nullopt;
    return text;
  }
}

namespace {

// The requirement that code be signed by this extension's own team: made once, from the team
// in the extension's own signature; nothing when it has none (or an odd one).
SecRequirementRef ownTeamRequirement() {
  static const SecRequirementRef requirement = []() -> SecRequirementRef {
    SecCodeRef self = nullptr;
    if (SecCodeCopySelf(kSecCSDefaultFlags, &self) != errSecSuccess) return nullptr;
    SecStaticCodeRef code = nullptr;
    const OSStatus copied = SecCodeCopyStaticCode(self, kSecCSDefaultFlags, &code);
    CFRelease(self);
    if (copied != errSecSuccess) return nullptr;
    CFDictionaryRef information = nullptr;
    const OSStatus read =
        SecCodeCopySigningInformation(code, kSecCSSigningInformation, &information);
    CFRelease(code);
    if (read != errSecSuccess || information == nullptr) return nullptr;
    NSDictionary* info = CFBridgingRelease(information);
    id team = info[(__bridge NSString*)kSecCodeInfoTeamIdentifier];
    if (![team isKindOfClass:[NSString class]]) return nullptr;
    // A team ID is ten letters and digits; nothing else goes into the requirement's text.
    NSCharacterSet* allowed =
        [NSCharacterSet characterSetWithCharactersInString:@"ABCDEFGHIJKLMNOPQRSTUVWXYZ0123456789"];
    if ([(NSString*)team length] != 10 ||
        [[(NSString*)team stringByTrimmingCharactersInSet:allowed] length] != 0) {
      return nullptr;
    }
    NSString* text = [NSString
        stringWithFormat:@"anchor apple generic and certificate leaf[subject.OU] = \"%@\"", team];
    SecRequirementRef made = nullptr;
    if (SecRequirementCreateWithString((__bridge CFStringRef)text, kSecCSDefaultFlags, &made) !=
        errSecSuccess) {
      return nullptr;
    }
    return made;  // kept for the extension's life
  }();
  return requirement;
}

}  // namespace

std::optional<bool> AppleProcessLayer::signedByOwnTeam(const AuditToken& token) const {
  const SecRequirementRef requirement = ownTeamRequirement();
  if (requirement == nullptr) return false;
  @autoreleasepool {
    NSData* audit = [NSData dataWithBytes:token.val.data() length:sizeof(token.val)];
    NSDictionary* attributes = @{(__bridge NSString*)kSecGuestAttributeAudit : audit};
    SecCodeRef code = nullptr;
    if (SecCodeCopyGuestWithAttributes(nullptr, (__bridge CFDictionaryRef)attributes,
                                       kSecCSDefaultFlags, &code) != errSecSuccess) {
      return false;
    }
    const OSStatus valid = SecCodeCheckValidity(code, kSecCSDefaultFlags, requirement);
    CFRelease(code);
    return valid == errSecSuccess;
  }
}

std::optional<PlistDictionary> FoundationInfoPlistReader::readDictionary(
    const std::string& path) const {
  auto file = readRegularFile(path, kMaxInfoPlistBytes);
  if (!file.bytes) return std::nullopt;
  @autoreleasepool {
    NSData* data = [NSData dataWithBytes:file.bytes->data() length:file.bytes->size()];
    id parsed = [NSPropertyListSerialization propertyListWithData:data
                                                          options:NSPropertyListImmutable
                                                           format:nil
                                                            error:nil];
    if (![parsed isKindOfClass:[NSDictionary class]]) return std::nullopt;
    auto value = plistValueFromObject(parsed);
    if (!value) return std::nullopt;
    auto* dictionary = std::get_if<PlistDictionary>(&value->value);
    if (!dictionary) return std::nullopt;
    return std::move(*dictionary);
  }
}

std::optional<FileStamp> FoundationInfoPlistReader::stamp(const std::string& path) const {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  // File times come from a coarse clock: a file changed in the last second may change again
  // with the same stamp.
  timespec now{};
  if (::clock_gettime(CLOCK_REALTIME, &now) != 0 || now.tv_sec - st.st_ctimespec.tv_sec < 2) {
    return std::nullopt;
  }
  return FileStamp{static_cast<std::uint64_t>(st.st_dev), static_cast<std::uint64_t>(st.st_ino),
                   static_cast<std::int64_t>(st.st_size),
                   static_cast<std::int64_t>(st.st_ctimespec.tv_sec),
                   static_cast<std::int64_t>(st.st_ctimespec.tv_nsec)};
}

struct OsLogBackend::Handle {
  os_log_t log;
};

OsLogBackend::OsLogBackend(const char* subsystem, const char* category)
    : log_(std::make_shared<Handle>(Handle{os_log_create(subsystem, category)})) {}

bool OsLogBackend::isEnabled(LogLevel level) const {
  return os_log_type_enabled(log_->log,
                             level == LogLevel::error ? OS_LOG_TYPE_ERROR : OS_LOG_TYPE_DEFAULT);
}

void OsLogBackend::write(LogLevel level, std::string_view, std::string_view,
                         std::string_view message) {
  // The channel's messages carry only public values (a count, an identifier, an error text).
  const std::string text(message);
  os_log_with_type(log_->log, level == LogLevel::error ? OS_LOG_TYPE_ERROR : OS_LOG_TYPE_DEFAULT,
                   "%{public}s", text.c_str());
}

}  // namespace tey::macos
