#include "platform/linux/file_block_list_store.h"

#include <cerrno>

#include "companion/managed_policy.h"
#include "platform/linux/config_file.h"
#include "platform/linux/managed_folder.h"

namespace tey {

Expected<PlistDictionary> FileBlockListStore::read() const {
  auto read = readConfigFile(file_);
  if (read.vendorConfiguration) return std::move(*read.vendorConfiguration);
  if (read.absent && standIn_) {
    if (auto standIn = standIn_()) return std::move(*standIn);
  }
  // A dangling link is not "no list": the list it led to is lost, not empty.
  if (read.absent && !(listInForce_ && listInForce_())) {
    if (mustExist_) return Failure{"there is no block list " + file_.string(), ENOENT};
    return PlistDictionary{};
  }
  return Failure{file_.string() + " " + read.problem, 0};
}

Expected<void> FileBlockListStore::edit(const VendorEdit& edit) {
  return editConfigFile(file_, edit, !(listInForce_ && listInForce_()), standIn_);
}

Expected<void> FileBlockListStore::edit(const VendorEdit& edit, std::optional<FileStamp>& written) {
  return editConfigFile(file_, edit, !(listInForce_ && listInForce_()), standIn_, &written);
}

std::map<std::string, WallTime> FileBlockListStore::managed() const {
  // A file that does not parse is the filter's to report; the others count here as there.
  return readManagedFolder(managedFolderBeside(file_), policyBudgetOfThisProcess()).ends;
}

}  // namespace tey
