// Who a process is, as application IDs with the source of each, for platforms where one
// process can carry several (Linux: Flatpak, snap, systemd unit, desktop file, executable).
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace tey {

// In the order the sources are consulted. desktopFile: the program a desktop file names;
// wrapper: what a wrapper script it names execs; package: shipped by the package whose one
// application it is; script: the script or jar an interpreter runs is one of those; parent: an
// ancestor's, inherited within its cgroup; copy: the same file, build ID or content as an
// installed program's; loader: what the dynamic loader runs.
enum class IdSource {
  flatpak,
  snap,
  appUnit,
  desktopFile,
  wrapper,
  package,
  script,
  appImage,
  bundle,
  parent,
  copy,    // the same program as an installed one: by its file, its build ID or its content
  loader,  // the program the dynamic loader was asked to run
  executable
};

std::string_view idSourceName(IdSource source);

struct AppId {
  std::string id;
  IdSource source;
  std::int32_t from = 0;  // parent: the ancestor that carries it of its own
  // The user whose own file gave it (a desktop file in her home): it names only her processes,
  // and none of the programs installed where no user can write. None for everyone's.
  std::optional<std::uint32_t> onlyFor = std::nullopt;
  bool operator==(const AppId&) const = default;
};

// The source as a person reads it: "package", "parent:1234".
std::string idSourceText(const AppId& app);

struct ProcessIdentity {
  std::int32_t pid = 0;
  // Its effective user, whose own blocks apply to it beside everyone's; none when unknown.
  std::optional<std::uint32_t> uid;
  std::string executable;  // the kernel's real path of the running image
  std::string cgroup;      // the process's place in the unified hierarchy, "" when unknown
  std::string unit;        // the systemd unit that runs it, "" when none
  // A system service: placed by systemd outside every user session.
  bool systemService = false;
  // The filter itself.
  bool ownExecutable = false;
  // Its program (or the script it runs) lies where its user could have written it: in a folder
  // of theirs or anyone's, in memory (memfd), or deleted. Never for root's processes.
  bool userWritable = false;
  // Every ID found, each once, strongest source first; the last is always "exe:<path>".
  std::vector<AppId> ids;
  std::string bundlePath;  // set when an ID comes from an application bundle
  // Signals seen and not accepted, and why, for a person asking.
  std::vector<std::string> notes;
};

// Thread-safe: called from concurrent decisions.
class ProcessIdentifier {
 public:
  virtual ~ProcessIdentifier() = default;
  // Nothing when the process is gone or cannot be read.
  virtual std::shared_ptr<const ProcessIdentity> identify(std::int32_t pid) const = 0;
  // Changes whenever an answer given before may no longer hold for a process that did not change
  // (an application installed or removed).
  virtual std::uint64_t generation() const { return 0; }
  // Whether the program the process runs has been identified before, so that identifying the
  // process now costs little: a process of a program never seen is better left to its first
  // connect than identified at its start.
  virtual bool knowsProgramOf(std::int32_t) const { return true; }
};

// A usable application ID or executable key, on every platform: not empty, at most 255 bytes,
// no white space or control characters, not starting with "-".
bool isValidAppId(std::string_view id);

}  // namespace tey
