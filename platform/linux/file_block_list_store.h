// The block list kept in a property-list file: the companion command's store on Linux.
#pragma once

#include <filesystem>
#include <functional>

#include "companion/block_list_store.h"
#include "platform/linux/config_file.h"

namespace tey {

// A missing file reads as an empty configuration, unless it must exist (a file a person named,
// read but not written: a mistyped name must not read as "nothing is blocked"); a dangling link
// is a failure, not a missing file. Edits are the
// safe edit of the configuration file (lock, temporary file, fsync, rename). Stateless: safe
// from any thread.
class FileBlockListStore final : public BlockListStore {
 public:
  // listInForce: whether a list read from the file is in force (the filter following it): then
  // nothing at the path is a lost list, refused like a broken file, not an empty one.
  // standIn: while nothing is at the path, the blocks the filter enforces in its place (from its
  // state, at a start without the file), or nothing: read gives them, and an edit starts from
  // them, so that the file it writes keeps them.
  explicit FileBlockListStore(std::filesystem::path file, bool mustExist = false,
                              std::function<bool()> listInForce = {},
                              std::function<std::optional<PlistDictionary>()> standIn = {})
      : file_(std::move(file)),
        mustExist_(mustExist),
        listInForce_(std::move(listInForce)),
        standIn_(std::move(standIn)) {}

  std::string name() const override { return file_.string(); }
  Expected<PlistDictionary> read() const override;
  Expected<void> edit(const VendorEdit& edit) override;
  // The same; written gets the stamp of the file written (see editConfigFile).
  Expected<void> edit(const VendorEdit& edit, std::optional<FileStamp>& written);
  // The policy in "managed.d" beside the file.
  std::map<std::string, WallTime> managed() const override;

 private:
  std::filesystem::path file_;
  bool mustExist_;
  std::function<bool()> listInForce_;
  std::function<std::optional<PlistDictionary>()> standIn_;
};

}  // namespace tey
