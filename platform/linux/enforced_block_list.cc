#include "platform/linux/enforced_block_list.h"

#include "companion/managed_policy.h"
#include "platform/linux/config_file.h"

namespace tey {

bool EnforcedBlockListStore::Stamp::operator==(const Stamp& other) const {
  return device == other.device && inode == other.inode && size == other.size &&
         changed.tv_sec == other.changed.tv_sec && changed.tv_nsec == other.changed.tv_nsec;
}

EnforcedBlockListStore::EnforcedBlockListStore(std::filesystem::path path, FileBlockListStore file,
                                               Enforce enforce, Policy policy)
    : path_(std::move(path)),
      file_(std::move(file)),
      enforce_(std::move(enforce)),
      policy_(std::move(policy)) {}

std::map<std::string, WallTime> EnforcedBlockListStore::managed() const {
  // A large policy is read once by the follower, not again at every edit.
  if (policy_) {
    if (auto inForce = policy_()) return std::move(*inForce);
  }
  return file_.managed();
}

std::optional<EnforcedBlockListStore::Stamp> EnforcedBlockListStore::stampOf(
    const std::filesystem::path& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return std::nullopt;
  return Stamp{st.st_dev, st.st_ino, st.st_size, st.st_ctim};
}

PlistDictionary EnforcedBlockListStore::withPolicy(PlistDictionary list) const {
  // As the follower merges them: without a policy the list is taken as it is.
  const auto managed = this->managed();
  return managed.empty() ? std::move(list) : withManagedBlocks(std::move(list), managed);
}

Expected<void> EnforcedBlockListStore::edit(const VendorEdit& edit) {
  MutexLock lock(order_);
  std::optional<PlistDictionary> edited;
  if (auto done = file_.edit([&](PlistDictionary& list) {
        auto refused = edit(list);
        if (!refused) edited = list;
        return refused;
      });
      !done) {
    return done;
  }
  // What the file holds now, as the follower will read it (ends whole seconds, say); what was
  // edited, should another writer have replaced it meanwhile.
  Written written;
  const auto before = stampOf(path_);
  auto read = readConfigFile(path_);
  const auto after = stampOf(path_);
  if (read.vendorConfiguration && before && after && *before == *after) {
    written.stamp = after;
    written.list = std::move(*read.vendorConfiguration);
  } else {
    written.list = std::move(edited).value_or(PlistDictionary{});
  }
  written.enforced = withPolicy(written.list);
  enforce_(written.enforced, true);
  written_ = std::move(written);
  return {};
}

void EnforcedBlockListStore::followed(std::optional<PlistDictionary> configuration) {
  MutexLock lock(order_);
  if (written_ && written_->stamp && stampOf(path_) == written_->stamp) {
    if (configuration == written_->enforced) {
      // The follower caught up with the edit; its reads come in order, so no older one follows.
      written_.reset();
      return;
    }
    auto again = withPolicy(written_->list);
    if (again == written_->enforced) return;
    written_->enforced = again;
    enforce_(std::move(again), false);
    return;
  }
  // Written by someone else since: theirs is the list now.
  written_.reset();
  enforce_(std::move(configuration), false);
}

}  // namespace tey
