// The companion command's words: its options and operands, before anything is done.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <variant>
#include <vector>

#include "common/expected.h"
#include "common/time_source.h"
#include "companion/control_protocol.h"
#include "companion/verbs.h"

namespace tey {

struct CtlOptions {
  std::string config = "/etc/tey-filter/blocklist.plist";
  bool configGiven = false;  // named with --config rather than the default
  // The running filter's socket, through which blocks change while it runs.
  std::string control = kControlSocketPath;
  bool controlGiven = false;
  bool json = false;
  bool force = false;   // block: even an ID no installed application has
  bool locked = false;  // block: no one may end it early, root included
  // block: for whom, as typed (--user NAME|UID, --everyone); the platform turns the name into
  // user, and without either a person blocks for themselves and root for everyone.
  std::optional<std::string> userText;
  bool everyone = false;
  // Whose block the verb makes: that user's own, or everyone's when none.
  std::optional<std::uint32_t> user;
  // The name a uid is shown by ("alice"); the uid itself where there is none.
  std::function<std::string(std::uint32_t)> userName;
  std::string command;             // the word typed
  const VerbSpec* verb = nullptr;  // its verb, when it names one that may be typed
  std::vector<std::string> operands;
  std::optional<std::string> forText;
  std::optional<std::string> untilText;
  // The end of a block, as the filter receives it from the command.
  std::optional<WallTime> until;
  std::optional<WallDuration> watch;
  // profile
  std::optional<std::string> teamId;
  std::optional<std::string> organization;  // who manages the Macs, as they show it
  std::optional<std::string> name;
  std::optional<std::string> output;
  // schedule
  std::optional<std::string> on;       // a systemd calendar expression
  std::optional<std::string> unitDir;  // where the timers go, instead of systemd's folder
  // list, through the running filter: the ends it holds later than the file says, because the
  // wall clock was set forward since it took those blocks.
  std::map<std::string, WallTime> heldUntil;
  // list and unblock, through the running filter: who asks, when that one may not see every
  // block. Another user's own blocks are theirs: only everyone's and the viewer's own are shown,
  // and an unblock ends no other.
  std::optional<std::uint32_t> viewer;
  // block, from a schedule: the block is the window of --for that began at this calendar
  // event's latest moment; nothing when that window has closed.
  std::optional<std::string> window;
  // Not a word: whoever runs the command takes the answer as data (a window) rather than have
  // it printed as it comes, so a long list is gathered rather than written out.
  bool asData = false;
  // usage: the days counted back from today, today's included (--today 1, --week 7), and one
  // application's alone.
  std::optional<std::uint32_t> days;
  std::optional<std::string> app;
};

// Options may come anywhere; "--" ends them. A mistake in the words is a Failure whose what says
// it (its error 0), including options that belong to another command.
Expected<CtlOptions> parseCtlOptions(const std::vector<std::string>& args);
// The help on a platform, from the verb table.
std::string ctlUsage(CommandPlatform platform);

}  // namespace tey
