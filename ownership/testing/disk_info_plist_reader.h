// Reads Info.plist files from disk as they are, counting the reads.
#pragma once

#include <atomic>

#include "common/plist_reader.h"
#include "ownership/process_layer.h"

namespace tey::testing {

// Paths are read below root, so a folder can stand in for a whole disk.
class DiskInfoPlistReader final : public InfoPlistReader {
 public:
  explicit DiskInfoPlistReader(std::string root = "") : root_(std::move(root)) {}

  std::optional<PlistDictionary> readDictionary(const std::string& path) const override {
    ++reads;
    auto value = readPropertyListFile(root_ + path, 1 << 20);
    if (!value || !value->as<PlistDictionary>()) return std::nullopt;
    return std::move(*value->as<PlistDictionary>());
  }
  mutable std::atomic<int> reads{0};

 private:
  std::string root_;
};

}  // namespace tey::testing
