/*
 * Converts a parsed JSON value to a property-list value by recursion. Dates and raw bytes, which
 * JSON lacks, are written as objects with the single key "$date" or "$data". The first failure at
 * any depth is passed up and ends the whole conversion, so no partial result comes back.
 */
#include "platform/linux/replay/json_plist.h"

#include <cstdint>
#include <nlohmann/json.hpp>
#include <string>

#include "common/base64.h"
#include "common/plist_reader.h"

namespace tey {

using nlohmann::json;

namespace {

Expected<PlistValue> plistFromJsonAt(const json& value, int depth) {
  // The root is at depth 0, so a value at kMaxPlistDepth still passes and one below it fails.
  // Testing on entry also bounds the recursion.
  if (depth > kMaxPlistDepth) {
    return Failure{"nested deeper than " + std::to_string(kMaxPlistDepth) + " levels", 0};
  }
  switch (value.type()) {
    case json::value_t::object: {
      // A second key makes it an ordinary dictionary: {"$date": 0, "x": 1} keeps both entries.
      if (value.size() == 1 && value.contains("$date")) {
        const auto& seconds = value["$date"];
        if (!seconds.is_number()) {
          return Failure{"$date takes seconds since 1970", 0};
        }
        return PlistValue(PlistDate{seconds.get<double>()});
      }
      if (value.size() == 1 && value.contains("$data")) {
        const auto& text = value["$data"];
        // The type is tested first because get_ref throws on a value that is not a string; a wrong
        // type and bad base64 end in the same failure.
        auto bytes =
            text.is_string() ? decodeBase64(text.get_ref<const std::string&>()) : std::nullopt;
        if (!bytes) {
          return Failure{"$data takes base64 text", 0};
        }
        return PlistValue(PlistData{std::move(*bytes)});
      }
      PlistDictionary dictionary;
      dictionary.entries.reserve(value.size());
      // Entries come out sorted by key, as the JSON library stores objects, not in the order of
      // the text.
      for (const auto& [key, item] : value.items()) {
        auto converted = plistFromJsonAt(item, depth + 1);
        if (!converted) return std::move(converted).takeFailure();
        dictionary.entries.emplace_back(key, std::move(*converted));
      }
      return PlistValue(std::move(dictionary));
    }
    case json::value_t::array: {
      PlistArray array;
      array.reserve(value.size());
      for (const auto& item : value) {
        auto converted = plistFromJsonAt(item, depth + 1);
        if (!converted) return std::move(converted).takeFailure();
        array.push_back(std::move(*converted));
      }
      return PlistValue(std::move(array));
    }
    case json::value_t::string:
      return PlistValue(value.get<std::string>());
    case json::value_t::boolean:
      return PlistValue(value.get<bool>());
    case json::value_t::number_integer:
      return PlistValue(value.get<std::int64_t>());
    case json::value_t::number_unsigned: {
      const auto n = value.get<std::uint64_t>();
      // Past INT64_MAX a signed cast would turn the number negative, so it becomes a double and
      // may be rounded: 18446744073709551615 turns into 2^64.
      if (n > static_cast<std::uint64_t>(INT64_MAX)) return PlistValue(static_cast<double>(n));
      return PlistValue(static_cast<std::int64_t>(n));
    }
    case json::value_t::number_float:
      return PlistValue(value.get<double>());
    default:
      return Failure{"null has no property-list form", 0};
  }
}
}  // namespace

Expected<PlistValue> plistFromJson(const json& value) { return plistFromJsonAt(value, 0); }

}  // namespace tey
