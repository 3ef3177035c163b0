/*
 * Judges from texts of /proc whether a user could have written what a process runs, and gives the
 * first reason found. whyProcessImageNotOurs collects the texts and hands them to whyImageNotOurs,
 * which takes them as plain strings, so made-up ones can be judged too. The checks go in the order
 * program, tracer, environment, mappings. A text that cannot be read becomes a reason as well, so
 * a failed read does not pass for a good answer.
 */
#include "platform/linux/identity/own_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <cstdio>
#include <set>

#include "platform/linux/identity/user_reach.h"

namespace tey {
namespace {

// A process that maps more than this is not read to its end, and so not exempt.
constexpr std::size_t kMaxMapsBytes = 8 << 20;
constexpr std::size_t kMaxEnvironmentBytes = 1 << 20;
constexpr std::size_t kMaxStatusBytes = 16 << 10;

// Reads until read returns 0, because files under /proc do not tell their size beforehand. A text
// longer than maxBytes gives nothing rather than its first part: the part cut off could hold the
// entry that matters.
std::optional<std::string> readWhole(std::int32_t pid, const char* name, std::size_t maxBytes) {
  char path[64];
  std::snprintf(path, sizeof(path), "/proc/%d/%s", pid, name);
  const int fd = ::open(path, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return std::nullopt;
  std::string text;
  char buffer[16384];
  for (;;) {
    const ssize_t n = ::read(fd, buffer, sizeof(buffer));
    if (n < 0) {
      ::close(fd);
      return std::nullopt;
    }
    if (n == 0) break;
    text.append(buffer, static_cast<std::size_t>(n));
    if (text.size() > maxBytes) {
      ::close(fd);
      return std::nullopt;
    }
  }
  ::close(fd);
  return text;
}

// Hands over the non-empty pieces in order until the callback returns false. "a::b" split on ":"
// gives "a" and "b". The pieces are views, so the text must outlive whatever keeps them.
template <typename Each>
void forEachSplit(std::string_view text, std::string_view separators, Each each) {
  while (!text.empty()) {
    const auto end = text.find_first_of(separators);
    const auto piece = text.substr(0, end);
    if (!piece.empty() && !each(piece)) return;
    // Must come before the next line: npos + 1 wraps to 0, nothing would be removed and the loop
    // would not end.
    if (end == std::string_view::npos) return;
    text.remove_prefix(end + 1);
  }
}

// The path of a maps line, when the mapping is of a file: the sixth field, after the inode.
std::optional<std::string_view> mappedFile(std::string_view line) {
  std::size_t at = 0;
  std::string_view inode;
  for (int field = 0; field < 5; ++field) {
    while (at < line.size() && line[at] == ' ') ++at;
    const auto end = line.find(' ', at);
    if (end == std::string_view::npos) return std::nullopt;
    if (field == 4) inode = line.substr(at, end - at);
    at = end;
  }
  while (at < line.size() && line[at] == ' ') ++at;
  if (inode == "0" || at >= line.size()) return std::nullopt;  // anonymous, [heap], [stack]
  // Taken to the end of the line, since a path may hold spaces and the kernel's " (deleted)" mark
  // follows it.
  return line.substr(at);
}

}  // namespace

std::optional<std::string> whyImageNotOurs(std::string_view executable, std::string_view maps,
                                           std::string_view environment, std::string_view status) {
  if (executable.empty() || executable.front() != '/' || executable.ends_with(" (deleted)") ||
      !outOfUsersReach(std::string(executable))) {
    return "its program " + std::string(executable) + " is where a user could have written it";
  }
  if (status.empty()) return std::string("its status cannot be read");
  std::optional<std::string> why;
  bool tracerSeen = false;
  forEachSplit(status, "\n", [&](std::string_view line) {
    if (!line.starts_with("TracerPid:")) return true;
    tracerSeen = true;
    line.remove_prefix(10);
    while (!line.empty() && (line.front() == '\t' || line.front() == ' ')) line.remove_prefix(1);
    if (line != "0") why = "it is traced by process " + std::string(line);
    return false;
  });
  if (why) return why;
  if (!tracerSeen) return std::string("its tracer cannot be read");
  // The length is given because "\0" read as a C string would be an empty set of separators.
  forEachSplit(environment, std::string_view("\0", 1), [&](std::string_view entry) {
    for (const std::string_view name : {"LD_PRELOAD=", "LD_AUDIT="}) {
      if (!entry.starts_with(name)) continue;
      // The loader splits both on colons and spaces; a bare name is found in the loader's
      // own folders, and what it finds shows in the mappings.
      forEachSplit(entry.substr(name.size()), ": \t", [&](std::string_view library) {
        if (library.find('/') == std::string_view::npos) return true;
        if (outOfUsersReach(std::string(library))) return true;
        why = std::string(name.substr(0, name.size() - 1)) + " names " + std::string(library) +
              ", which a user could have written";
        return false;
      });
    }
    // Carries the stop of the inner split to the outer one, so a later variable does not replace
    // the reason.
    return !why;
  });
  if (why) return why;
  if (maps.empty()) return std::string("its mappings cannot be read");
  // A library is usually mapped in several segments, one line each; its path is judged once. The
  // views point into maps.
  std::set<std::string_view> checked;
  forEachSplit(maps, "\n", [&](std::string_view line) {
    const auto file = mappedFile(line);
    if (!file || !checked.insert(*file).second) return true;
    // Not a path of this filesystem ("/memfd:…", "/dev/zero (deleted)", a file since removed):
    // nothing shows it out of reach.
    if (file->front() != '/' || file->ends_with(" (deleted)") ||
        !outOfUsersReach(std::string(*file))) {
      why = "it maps " + std::string(*file) + ", which a user could have written";
      return false;
    }
    return true;
  });
  return why;
}

std::optional<std::string> whyProcessImageNotOurs(std::int32_t pid, std::string_view executable) {
  const auto status = readWhole(pid, "status", kMaxStatusBytes);
  const auto environment = readWhole(pid, "environ", kMaxEnvironmentBytes);
  const auto maps = readWhole(pid, "maps", kMaxMapsBytes);
  // A process may have an empty environment, and whyImageNotOurs accepts one, so a failed read has
  // to be told apart here. The other two texts are refused there when empty.
  if (!environment) return std::string("its environment cannot be read");
  return whyImageNotOurs(executable, maps.value_or(""), *environment, status.value_or(""));
}

}  // namespace tey
