// A private subtree of the unified cgroup hierarchy for tests run as root: folders named like
// the units systemd and the desktops make, with real processes moved into them.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <memory>
#include <string>

namespace tey::testing {

class CgroupTree {
 public:
  // Nothing, with the reason, where no unified hierarchy can be written (not root, none
  // mounted).
  static std::unique_ptr<CgroupTree> make(std::string& why);
  // Moves whatever is left back to the hierarchy's root and removes the subtree.
  ~CgroupTree();
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // The path /proc/<pid>/cgroup shows for a place in the subtree, e.g. "user.slice/x.scope".
  std::string pathOf(const std::string& place) const;
  // The place's cgroup.procs file, folders made on the way; writing a pid there moves it.
  std::string procsFile(const std::string& place) const;
  bool move(pid_t pid, const std::string& place) const;

 private:
  CgroupTree(std::filesystem::path mount, std::string top);
  std::filesystem::path mount_;
  std::string top_;  // "tey-test-<pid>.slice": a slice, so systemd's rules read through it
};

}  // namespace tey::testing
