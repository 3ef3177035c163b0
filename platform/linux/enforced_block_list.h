// The block list the command edits, in force before the edit answers: once the file is written,
// the list as written (with the administrator's policy beside it) goes to the filter's decisions
// directly, and the edit returns only when they decide by it; the file is not read back, and its
// follower is told what the file now holds, so that it need not read it either. The follower
// hands its reads through here too, so that a read begun before such an edit cannot bring back
// the list the edit replaced.
#pragma once

#include <sys/stat.h>

#include <filesystem>
#include <functional>
#include <optional>

#include "common/guarded.h"
#include "platform/linux/file_block_list_store.h"

namespace tey {

// Thread-safe.
class EnforcedBlockListStore final : public BlockListStore {
 public:
  // Puts a configuration in force; edited: it comes from an edit here, which waits for it to be
  // enforced (the follower's reads need not wait).
  using Enforce = std::function<void(std::optional<PlistDictionary> configuration, bool edited)>;

  // The policy in force, as the follower last read it; nothing while it cannot tell yet.
  using Policy = std::function<std::optional<std::map<std::string, WallTime>>()>;

  // Told of each file an edit wrote, by its stamp, with the list it holds (the policy not merged).
  using Wrote = std::function<void(const FileStamp& stamp, const PlistDictionary& list)>;

  // file: the file as the command edits it. policy: where an edit finds the policy to merge
  // (without it, or while it has none, the policy's folder is read).
  EnforcedBlockListStore(std::filesystem::path path, FileBlockListStore file, Enforce enforce,
                         Policy policy = {}, Wrote wrote = {});

  std::string name() const override { return file_.name(); }
  Expected<PlistDictionary> read() const override { return file_.read(); }
  Expected<void> edit(const VendorEdit& edit) override;
  std::map<std::string, WallTime> managed() const override;

  // A configuration the follower read (the policy merged in). While the file is still the one
  // an edit here wrote, the read may be older than the edit: the list as written is what counts,
  // with the policy as it is now.
  void followed(std::optional<PlistDictionary> configuration);

 private:
  PlistDictionary withPolicy(PlistDictionary list) const;

  const std::filesystem::path path_;
  FileBlockListStore file_;  // stateless
  const Enforce enforce_;
  const Policy policy_;
  const Wrote wrote_;
  // Held across a write and its enforcement, and across a follower's read being enforced, so
  // that they are enforced in the order the file had them. What is called under it never takes
  // it.
  Mutex order_;
  struct Written {
    std::optional<FileStamp> stamp;  // none: it could not be taken
    PlistDictionary list;            // as the file holds it
    std::optional<PlistDictionary> enforced;
  };
  std::optional<Written> written_ TEY_GUARDED_BY(order_);
};

}  // namespace tey
