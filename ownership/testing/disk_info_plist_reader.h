// Reads Info.plist files from disk as they are, counting the reads.
#pragma once

#include <sys/stat.h>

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
  // With stamps on, a stamp from stat as soon as the file is written (the platform's waits for
  // the file system's clock to move on).
  std::optional<FileStamp> stamp(const std::string& path) const override {
    struct stat st {};
    if (!stamps || ::stat((root_ + path).c_str(), &st) != 0) return std::nullopt;
    return FileStamp{st.st_dev, st.st_ino, st.st_size, st.st_ctim.tv_sec, st.st_ctim.tv_nsec};
  }
  mutable std::atomic<int> reads{0};
  bool stamps = false;

 private:
  std::string root_;
};

}  // namespace tey::testing
