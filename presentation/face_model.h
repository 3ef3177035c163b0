// What any window of the blocker shows and does, with no toolkit in it. The model speaks to the
// filter only in the command's own words: each query and action is a list of arguments that the
// platform's command runs in the window's process (through the running filter, as typed), and
// the command's result comes back here as data, worded by the window in its own clock and time
// zone. So nothing a window does is possible that the command would not do.
#pragma once

#include <cstdint>
#include <deque>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "common/time_source.h"
#include "companion/verb_results.h"
#include "companion/verbs.h"

namespace tey {

// What one run of the command came to: its result, for a verb that answers with data, and what
// it printed (the notes on the way; the whole answer of a verb without data).
struct CommandRun {
  int status = 0;
  std::string out;
  std::string err;
  std::optional<VerbResult> result = std::nullopt;
  // Why the verb could not be had (no filter to ask, a list that cannot be read).
  std::optional<Failure> failure = std::nullopt;
  WallTime at = {};  // the moment the result was made against
};

class CtlPlatform;

// Runs the command's words on a platform in this process, as a window does: its result kept as
// data, its notes as written.
CommandRun runCommand(const CtlPlatform& platform, const std::vector<std::string>& words);

enum class FilterState {
  unknown,           // not asked yet
  running,           // filtering
  notRunning,        // installed, stopped
  notReachable,      // running, but its command cannot reach it
  failed,            // stopped after failures, and not started again
  notInstalled,      // nothing to ask
  awaitingApproval,  // a Mac's extension waits for the person's approval
};

// What a window refreshes, each from one command.
enum class Query { state, blocks, installed, running, schedules };

struct BlockRow {
  std::string id;
  std::string name;  // the installed application's, else a program's file name, else the ID
  std::string icon;  // the desktop file's Icon or a bundle's path; "" when none
  WallTime until;
  std::string endText;      // "today 18:30", "tomorrow 09:00", "2026-12-24 18:30"
  std::string leftText;     // "1 hour 5 minutes"
  bool heldLonger = false;  // runs past what the list says: the clock was set forward
  bool managed = false;     // set by an administrator's policy: no one ends it here
  std::string forUser;      // a user's own block: whose ("alice"); "" for everyone's
};

struct AppRow {
  std::string id;
  std::string name;
  std::string icon;
};

struct AppSearch {
  std::vector<AppRow> rows;
  // Nothing matched the text; rows are the applications it is most likely a slip of.
  bool suggestions = false;
};

struct RunningRow {
  std::string id;
  std::string name;
  std::string icon;
  std::vector<std::int32_t> pids;
  int connections = 0;
  std::optional<WallTime> blockedUntil;
};

struct ScheduleRow {
  std::string name;
  std::vector<std::string> ids;
  std::string on;        // systemd's calendar expression
  std::string duration;  // "3h"
  std::string text;      // "Firefox ESR for 3h at Mon..Fri 09:00 (next: tomorrow 09:00)"
};

struct DropRow {
  std::string id;
  std::string name;
  std::string icon;
  WallTime at;
  std::string text;  // "today 18:02  Firefox ESR: blocked until today 20:00 (3 times)"
  int times = 1;
};

// The answer to an action, as a person reads it: the result in the window's words, and any note
// the command wrote on the way.
struct ActionOutcome {
  bool done = false;
  std::string message;
};

// How long a block lasts, as a window offers it.
struct BlockLength {
  std::string label;  // "15 minutes", "Until the end of the day"
  std::string text;   // what the person typed or the preset means: "30m", "18:30"
};

// For a tray or menu bar, of blocks(now): "Firefox ESR: 1 hour 5 minutes left (2 more
// blocked)"; nothing without blocks.
std::optional<std::string> nearestEnd(const std::vector<BlockRow>& rows);

// The presets every window shows, in order.
const std::vector<BlockLength>& blockPresets();
// A length picked as hours and minutes, in the command's words ("1h30m"); "" for none.
std::string lengthText(int hours, int minutes);
// A time of day picked on a clock, in the command's words: "18:30" while it is still ahead
// today, else "tomorrow 18:30".
std::string untilText(int hour, int minute, WallTime now);

// Thread-compatible: one window's thread owns it; the commands run wherever the window likes.
class FaceModel {
 public:
  explicit FaceModel(CommandPlatform platform);

  // The command's words for a query; an answer to be taken back with take().
  static std::vector<std::string> wordsFor(Query query);
  void take(Query query, const CommandRun& run);
  // Where the window learns it: the filter's program or service is not on this machine.
  void setInstalled(bool installed);

  FilterState state() const { return state_; }
  // The banner while the filter is not filtering, with what to do, or while it filters on a
  // block list it cannot read; "" while all is well.
  std::string banner() const;
  // Why the running filter cannot read its block list ("/etc/... is a directory"); "" when it
  // can.
  const std::string& blockListProblem() const { return blockListProblem_; }

  std::vector<BlockRow> blocks(WallTime now) const;
  // Installed applications whose name or ID holds the text, ignoring case; when none does,
  // those it is most likely a slip of, as the command suggests them.
  AppSearch search(std::string_view text) const;
  const std::vector<AppRow>& installed() const { return installed_; }
  // The installed applications, where the platform lists them itself (a Mac's workspace).
  void setApplications(std::vector<AppRow> apps);
  const std::vector<RunningRow>& running() const { return running_; }
  std::vector<ScheduleRow> schedules(WallTime now) const;

  // One line of the filter's event stream; recent drops, newest first, at most kMaxDrops. An
  // application dropped again within kSameDrop of its last drop counts on that row.
  static constexpr std::size_t kMaxDrops = 50;
  static constexpr WallDuration kSameDrop{30};
  void onEvent(std::string_view line, WallTime now);
  std::vector<DropRow> drops(WallTime now) const;

  // Actions: the words to run, or why not (nothing typed, a time that is neither a length nor
  // a moment). Their outcome is outcomeOf(run).
  struct Words {
    std::vector<std::string> words;
    std::string problem;  // "" when words are given
  };
  // locked: no one may end it early, an administrator included. everyone: for every user of
  // the computer, which asks for an administrator; otherwise the person's own.
  Words blockWords(const std::vector<std::string>& ids, std::string_view length,
                   bool locked = false, bool everyone = false) const;
  // Adds to a running block: its end moves later by the length.
  Words extendWords(const std::string& id, std::string_view length, WallTime now) const;
  static Words unblockWords(const std::string& id);
  // When a length ends, seen from now: a length from now, or a moment; nothing when it is
  // neither (the command says why).
  static std::optional<WallTime> endOf(std::string_view length, WallTime now);
  // A block the person cannot take back (a lock, any block for everyone, any block longer than
  // a day) is said in one sentence before it is made, to be confirmed: "Telegram Desktop, for
  // you, until today 17:35; no one can end it early". Nothing for a block they can end
  // themselves, or one whose length the command will refuse anyway.
  std::optional<std::string> confirmationFor(const std::vector<std::string>& ids,
                                             std::string_view length, bool locked, bool everyone,
                                             WallTime now) const;
  // Why a row of blocks(now) cannot be ended here ("Set by your administrator's policy"); ""
  // when Unblock may try.
  static std::string whyNoUnblock(const BlockRow& row);
  static Words scheduleAddWords(const std::vector<std::string>& ids, std::string_view on,
                                std::string_view length, std::string_view name);
  static Words scheduleRemoveWords(const std::string& name);
  static ActionOutcome outcomeOf(const CommandRun& run);

  // The name and icon a window shows for an ID.
  std::pair<std::string, std::string> nameAndIcon(const std::string& id) const;

 private:
  struct Block {
    std::string id;
    WallTime until;
    bool heldLonger = false;
    bool managed = false;
    std::string forUser;
  };
  struct Drop {
    std::string id;
    WallTime at;
    std::optional<WallTime> until;
    int times = 1;
  };

  CommandPlatform platform_;
  FilterState state_ = FilterState::unknown;
  std::string blockListProblem_;
  std::string blockListStandIn_;  // why blocks from the filter's state stand in for its list
  bool installedProgram_ = true;
  std::vector<Block> blocks_;
  std::vector<AppRow> installed_;
  std::vector<std::string> searchKeys_;  // each installed application's "id\nname", lower case
  std::map<std::string, std::size_t, std::less<>> byId_;
  std::vector<RunningRow> running_;
  struct Scheduled {
    std::string name;
    std::vector<std::string> ids;
    std::string on;
    std::string duration;
    std::optional<WallTime> next;
  };
  std::vector<Scheduled> schedules_;
  std::deque<Drop> drops_;
};

}  // namespace tey
