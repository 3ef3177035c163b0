// Configuration files and Info.plists are outside input: reading them must never crash.
#include <cstddef>
#include <cstdint>
#include <string_view>

#include "blocklist/filter_block_list.h"
#include "common/plist_reader.h"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto value = tey::parsePropertyList(std::string_view(reinterpret_cast<const char*>(data), size));
  if (value && value->as<tey::PlistDictionary>()) {
    tey::FilterBlockList::fromVendorConfiguration(*value->as<tey::PlistDictionary>());
  }
  return 0;
}
