#include "platform/linux/enforced_block_list.h"

#include "companion/managed_policy.h"
#include "platform/linux/config_file.h"

namespace tey {

EnforcedBlockListStore::EnforcedBlockListStore(std::filesystem::path path, FileBlockListStore file,
                                               Enforce enforce, Policy policy, Wrote wrote)
    : path_(std::move(path)),
      file_(std::move(file)),
      enforce_(std::move(enforce)),
      policy_(std::move(policy)),
      wrote_(std::move(wrote)) {}

std::map<std::string, WallTime> EnforcedBlockListStore::managed() const {
  // A large policy is read once by the follower, not again at every edit.
  if (policy_) {
    if (auto inForce = policy_()) return std::move(*inForce);
  }
  return file_.managed();
}

PlistDictionary EnforcedBlockListStore::withPolicy(PlistDictionary list) const {
  // As the follower merges them: without a policy the list is taken as it is.
  const auto managed = this->managed();
  return managed.empty() ? std::move(list) : withManagedBlocks(std::move(list), managed);
}

Expected<void> EnforcedBlockListStore::edit(const VendorEdit& edit) {
  MutexLock lock(order_);
  Written written;
  if (auto done = file_.edit(
          [&](PlistDictionary& list) {
            auto refused = edit(list);
            if (!refused) written.list = list;
            return refused;
          },
          written.stamp);
      !done) {
    return done;
  }
  // The list as written is what the file holds: the follower is told so, and need not read it.
  if (written.stamp && wrote_) wrote_(*written.stamp, written.list);
  written.enforced = withPolicy(written.list);
  enforce_(written.enforced, true);
  written_ = std::move(written);
  return {};
}

void EnforcedBlockListStore::followed(std::optional<PlistDictionary> configuration) {
  MutexLock lock(order_);
  if (written_ && written_->stamp && stampOfFile(path_) == written_->stamp) {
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
