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
  // mounted). name tells apart two trees of one process ("tey-test-<pid>-<name>.slice").
  static std::unique_ptr<CgroupTree> make(std::string& why, const std::string& name = "");
  // Moves whatever is left back to where this process was when it made the tree (a test run
  // by a service stays in the service) and removes the subtree.
  ~CgroupTree();
  CgroupTree(const CgroupTree&) = delete;
  CgroupTree& operator=(const CgroupTree&) = delete;

  // The path /proc/<pid>/cgroup shows for a place in the subtree, e.g. "user.slice/x.scope".
  std::string pathOf(const std::string& place) const;
  // The place's cgroup.procs file, folders made on the way; writing a pid there moves it.
  std::string procsFile(const std::string& place) const;
  bool move(pid_t pid, const std::string& place) const;

  // The path /proc/self/cgroup shows for this process in the unified hierarchy ("/" where
  // it shows none).
  static std::string ofThisProcess();

 private:
  CgroupTree(std::filesystem::path mount, std::string top, std::string home);
  std::filesystem::path mount_;
  std::string top_;   // "tey-test-<pid>.slice": a slice, so systemd's rules read through it
  std::string home_;  // this process's cgroup when the tree was made
};

// Under a system service (as a CI runner runs the tests), every program a test starts would be
// a system service's and exempt from blocks. A test whose programs stand for applications calls
// this first: this process, and so every program it starts from then, moves into a cgroup of
// its own, neither a service's nor a desktop session's, until the handle goes. Nothing, with
// the reason, where that cannot be done.
std::unique_ptr<CgroupTree> enterOwnCgroup(std::string& why);

}  // namespace tey::testing
