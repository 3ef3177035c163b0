// A property-list value tree: what the host's configuration dictionaries and Info.plist files hold.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

namespace tey {

struct PlistValue;

// Seconds since 1970-01-01 00:00:00 UTC.
struct PlistDate {
  double secondsSince1970 = 0;
  bool operator==(const PlistDate&) const = default;
};

struct PlistData {
  std::vector<std::uint8_t> bytes;
  bool operator==(const PlistData&) const = default;
};

using PlistArray = std::vector<PlistValue>;

// Dictionaries handed over by a platform may carry non-text keys; files and JSON never do. A
// non-text key is kept as its number so that readers can refuse such a dictionary.
using PlistKey = std::variant<std::string, std::int64_t>;

struct PlistDictionary {
  std::vector<std::pair<PlistKey, PlistValue>> entries;

  // The value under a text key; the last one wins when a key repeats.
  const PlistValue* find(std::string_view key) const;
  bool allKeysAreText() const;
  bool empty() const;
  std::size_t size() const;
  bool operator==(const PlistDictionary&) const;
};

struct PlistValue {
  using Storage = std::variant<PlistDictionary, PlistArray, std::string, std::int64_t, double, bool,
                               PlistDate, PlistData>;
  Storage value;

  PlistValue() = default;
  template <class T>
  requires(!std::is_same_v<std::remove_cvref_t<T>, PlistValue> &&
           std::is_constructible_v<Storage, T>) PlistValue(T&& v)
      : value(std::forward<T>(v)) {}  // NOLINT: implicit by design
  PlistValue(const char* text) : value(std::string(text)) {}
  PlistValue(int v) : value(std::int64_t{v}) {}

  template <class T>
  const T* as() const {
    return std::get_if<T>(&value);
  }
  bool operator==(const PlistValue& other) const { return value == other.value; }
};

inline const PlistValue* PlistDictionary::find(std::string_view key) const {
  const PlistValue* found = nullptr;
  for (const auto& [k, v] : entries) {
    if (const auto* text = std::get_if<std::string>(&k); text && *text == key) found = &v;
  }
  return found;
}

inline bool PlistDictionary::empty() const { return entries.empty(); }
inline std::size_t PlistDictionary::size() const { return entries.size(); }

inline bool PlistDictionary::allKeysAreText() const {
  for (const auto& entry : entries) {
    if (!std::holds_alternative<std::string>(entry.first)) return false;
  }
  return true;
}

inline bool PlistDictionary::operator==(const PlistDictionary& other) const {
  return entries == other.entries;
}

}  // namespace tey
