/*
 * Builds a throwaway subtree in the mounted cgroup v2 hierarchy and moves real processes into it
 * by writing pids to cgroup.procs files. Making a tree creates its top folder and records the
 * cgroup this process is in at that moment; places below the top are created when first asked for.
 * The destructor hands the remaining processes back to the recorded cgroup before it removes the
 * folders. A process that has entered its own tree therefore stays there only as long as the
 * handle lives.
 */
#include "common/testing/cgroup_tree.h"

#include <unistd.h>

#include <algorithm>
#include <fstream>
#include <sstream>
#include <vector>

namespace tey::testing {
namespace {

std::filesystem::path unifiedMount() {
  std::ifstream mounts("/proc/self/mounts");
  std::string device, point, type, rest;
  while (mounts >> device >> point >> type && std::getline(mounts, rest)) {
    if (type == "cgroup2") return point;
  }
  return {};
}

// The kernel refuses a bad pid or a forbidden move at the write itself, so the text is flushed
// before the stream's state is read; unflushed text would look like success.
bool writeTo(const std::filesystem::path& file, const std::string& text) {
  std::ofstream out(file);
  out << text;
  out.flush();
  return static_cast<bool>(out);
}

}  // namespace

std::string CgroupTree::ofThisProcess() {
  std::ifstream in("/proc/self/cgroup");
  // The unified hierarchy's line has id 0 and no controller names: "0::/user.slice/x.scope" gives
  // "/user.slice/x.scope". Lines of v1 hierarchies are passed over.
  for (std::string line; std::getline(in, line);) {
    if (line.starts_with("0::")) return line.substr(3);
  }
  return "/";
}

std::unique_ptr<CgroupTree> CgroupTree::make(std::string& why, const std::string& name) {
  if (::geteuid() != 0) {
    why = "needs root to make cgroups";
    return nullptr;
  }
  const auto mount = unifiedMount();
  if (mount.empty()) {
    why = "no cgroup2 hierarchy is mounted";
    return nullptr;
  }
  const std::string top =
      "tey-test-" + std::to_string(::getpid()) + (name.empty() ? "" : "-" + name) + ".slice";
  std::error_code error;
  std::filesystem::create_directory(mount / top, error);
  if (error) {
    why = "cannot make a cgroup under " + mount.string() + ": " + error.message();
    return nullptr;
  }
  return std::unique_ptr<CgroupTree>(new CgroupTree(mount, top, ofThisProcess()));
}

CgroupTree::CgroupTree(std::filesystem::path mount, std::string top, std::string home)
    : mount_(std::move(mount)), top_(std::move(top)), home_(std::move(home)) {}

CgroupTree::~CgroupTree() {
  std::vector<std::filesystem::path> folders;
  std::error_code error;
  for (std::filesystem::recursive_directory_iterator it(mount_ / top_, error), end;
       !error && it != end; it.increment(error)) {
    if (it->is_directory()) folders.push_back(it->path());
  }
  // The iterator yields only what is below the top folder, so the top is added by hand.
  folders.push_back(mount_ / top_);
  // Deepest first; a folder with a process left in it cannot go. Where home is gone (or is
  // inside the tree), the hierarchy's root takes them.
  auto home = mount_ / std::filesystem::path(home_).relative_path() / "cgroup.procs";
  if (home_.starts_with("/" + top_ + "/") || !std::filesystem::exists(home)) {
    home = mount_ / "cgroup.procs";
  }
  for (auto it = folders.rbegin(); it != folders.rend(); ++it) {
    std::ifstream procs(*it / "cgroup.procs");
    for (std::string pid; std::getline(procs, pid);) {
      if (!writeTo(home, pid)) writeTo(mount_ / "cgroup.procs", pid);
    }
  }
  // A child's path is longer than its parent's, so sorting by length puts every child before its
  // parent.
  std::sort(folders.begin(), folders.end(),
            [](const auto& a, const auto& b) { return a.string().size() > b.string().size(); });
  // A recursive delete would fail on the kernel's control files, which cannot be unlinked; rmdir
  // takes the folder with them once it holds no process and no child cgroup.
  for (const auto& folder : folders) ::rmdir(folder.c_str());
}

std::string CgroupTree::pathOf(const std::string& place) const { return "/" + top_ + "/" + place; }

std::string CgroupTree::procsFile(const std::string& place) const {
  const auto folder = mount_ / top_ / place;
  std::filesystem::create_directories(folder);
  return (folder / "cgroup.procs").string();
}

bool CgroupTree::move(pid_t pid, const std::string& place) const {
  return writeTo(procsFile(place), std::to_string(pid));
}

std::unique_ptr<CgroupTree> enterOwnCgroup(std::string& why) {
  auto tree = CgroupTree::make(why, "own");
  if (!tree) return nullptr;
  // A scope of no unit systemd or a desktop names: the programs' own signals decide.
  if (!tree->move(::getpid(), "tests.scope")) {
    why = "cannot move this test into " + tree->procsFile("tests.scope");
    return nullptr;
  }
  return tree;
}

}  // namespace tey::testing
