/*
 * Keeps the command's verbs in one constant table, which drives the lookup of names, the checks of
 * options and operands, the running of shared verbs and the help text. A caller finds a row by its
 * typed or socket name, then hands it to runSharedVerb, which checks the operands and the store
 * before it calls the row's handler. Stray options are not checked there: misplacedOption is a
 * separate call, to be made before running. The order of the rows is also the order of the help
 * and of the verbs named in a refusal.
 */
#include "companion/verbs.h"

#include <array>

#include "companion/companion_verbs.h"
#include "companion/ctl_options.h"
#include "companion/ctl_platform.h"

namespace tey {

namespace {

// Dereferences the store without a test. That holds because runSharedVerb turns away a null store
// for rows whose usesStore is true, so a row with this handler, or the two after it, must keep
// that flag.
Expected<VerbResult> blockHandler(const VerbContext& c) {
  return blockOperation(*c.store, c.options, c.now);
}
Expected<VerbResult> unblockHandler(const VerbContext& c) {
  return unblockOperation(*c.store, c.options, c.now);
}
Expected<VerbResult> listHandler(const VerbContext& c) {
  return listOperation(*c.store, c.options, c.now);
}
// Needs no store, so its row has usesStore false and it runs where there is none.
Expected<VerbResult> profileHandler(const VerbContext& c) {
  return profileOperation(c.options, c.now);
}
Expected<VerbResult> installedHandler(const VerbContext& c) {
  // No platform and a platform that cannot list applications both end as nullopt and are refused.
  // An empty list is a different case: it goes on to installedOperation.
  auto apps = c.platform ? c.platform->installedApps() : std::nullopt;
  if (!apps) return VerbResult(Refusal{RefusalCode::notACommandHere, {"installed"}});
  return installedOperation(c.options, std::move(*apps));
}

using enum Verb;
// With no bit in its mask, a verb has every option that optionsGiven reports counted as misplaced.
constexpr unsigned kNoOptions = 0;

// In the order the help lists them.
constexpr std::array kVerbs = {
    VerbSpec{
        block, "block", VerbHome::everywhere,
        kOptionTime | kOptionForce | kOptionWindow | kOptionLocked | kOptionWhose, Operands::ids,
        Allowance::restrict, FilterRoute::answers, true, blockHandler,
        "  block ID... --for DURATION     block for 90s, 45m, 2h, 1h30m, 3d or 1w\n"
        "  block ID... --until TIME       block until 18:30 or \"2026-12-24 18:30\" (local time)\n"
        "                                 (a block already running only ever gets longer;\n"
        "                                 an ID no installed application has needs --force)\n"
        "  block ID... --for D --locked   and no one may end it early, root included\n"
        "  block ID... --for D --user NAME  for that user alone (an administrator's call)\n"
        "  block ID... --for D --everyone   for every user (an administrator's call); without\n"
        "                                 either a person blocks for themselves, root for all\n"},
    VerbSpec{unblock, "unblock", VerbHome::everywhere, kNoOptions, Operands::ids, Allowance::relax,
             FilterRoute::answers, true, unblockHandler,
             "  unblock ID...                  end the blocks of these applications, everyone's\n"
             "                                 and each user's\n"},
    VerbSpec{list, "list", VerbHome::everywhere, kNoOptions, Operands::none, Allowance::anyone,
             FilterRoute::answers, true, listHandler,
             "  list                           the blocked applications and the time left\n"},
    VerbSpec{apps, "apps", VerbHome::linux, kOptionWatch, Operands::none, Allowance::anyone,
             FilterRoute::probed, true, nullptr,
             "  apps [--watch [SECONDS]]       running applications with connections, and blocked "
             "ones\n"},
    VerbSpec{installed, "installed", VerbHome::everywhere, kNoOptions, Operands::anyWords,
             Allowance::anyone, FilterRoute::none, false, installedHandler,
             "  installed [PATTERN]            installed applications: their IDs and names\n"},
    VerbSpec{schedule, "schedule", VerbHome::linux,
             kOptionTime | kOptionName | kOptionCalendar | kOptionForce, Operands::anyWords,
             Allowance::anyone, FilterRoute::none, false, nullptr,
             "  schedule add ID... --on WHEN --for DURATION [--name NAME]\n"
             "                                 a systemd timer that blocks them at each WHEN\n"
             "                                 (\"Mon..Fri 09:00\", \"Sat,Sun 20:00\", \"daily\")\n"
             "  schedule list | schedule remove NAME\n"},
    VerbSpec{usage, "usage", VerbHome::linux, kOptionUsage | kOptionWhose, Operands::none,
             Allowance::anyone, FilterRoute::answers, false, nullptr,
             "  usage [--today | --week | --days N] [--app ID]\n"
             "                                 network time, bytes and refusals per application\n"
             "                                 (--user NAME: another user's, an administrator's\n"
             "                                 call; --everyone: every user's)\n"},
    VerbSpec{why, "why", VerbHome::everywhere, kNoOptions, Operands::onePid, Allowance::anyone,
             FilterRoute::probed, true, nullptr,
             "  why PID                        how a process is identified, and its verdict\n"},
    VerbSpec{status, "status", VerbHome::everywhere, kNoOptions, Operands::none, Allowance::anyone,
             FilterRoute::answers, true, nullptr, ""},
    VerbSpec{install, "install", VerbHome::macos, kNoOptions, Operands::none, Allowance::anyone,
             FilterRoute::none, false, nullptr,
             "  install | uninstall            the system extension and its filter\n"},
    VerbSpec{uninstall, "uninstall", VerbHome::macos, kNoOptions, Operands::none, Allowance::anyone,
             FilterRoute::none, false, nullptr, ""},
    VerbSpec{profile, "profile", VerbHome::everywhere,
             kOptionTime | kOptionProfile | kOptionName | kOptionWhose, Operands::ids,
             Allowance::anyone, FilterRoute::none, false, profileHandler,
             "  profile ID... --for D|--until T --team-id TEAM [--name N] [--output FILE]\n"
             "                [--organization ORG]  who manages the Macs, as they show it\n"
             "                                 write a configuration profile (.mobileconfig)\n"
             "                                 for device management: it installs the filter\n"
             "                                 with these blocks on the Macs it is sent to\n"
             "                                 (--user UID: that user's own blocks there)\n"},
    VerbSpec{help, "help", VerbHome::everywhere, kNoOptions, Operands::anyWords, Allowance::anyone,
             FilterRoute::none, false, nullptr, ""},
    VerbSpec{events, "events", VerbHome::controlSocket, kNoOptions, Operands::none,
             Allowance::anyone, FilterRoute::none, false, nullptr, ""},
    // The block list the filter enforces, as the caller may see it: what apps and why judge by.
    VerbSpec{blocks, "blocks", VerbHome::controlSocket, kNoOptions, Operands::none,
             Allowance::anyone, FilterRoute::none, false, nullptr, ""},
};

// What each option is called in a refusal, and which verbs take it.
struct OptionWords {
  unsigned option;
  const char* words;
  // Agrees in number with the words before it: "belongs to" for one option, "belong to" for
  // several.
  const char* belongs;
};
// Each bit optionsGiven can set needs a row here, or misplacedOption would pass over it in
// silence. The order matters when several options are misplaced, as the first row that matches is
// the one told.
constexpr OptionWords kOptionWords[] = {
    {kOptionTime, "--for and --until", "belong to"},
    {kOptionProfile, "--team-id, --organization and --output", "belong to"},
    {kOptionName, "--name", "belongs to"},
    {kOptionCalendar, "--on and --unit-dir", "belong to"},
    {kOptionWatch, "--watch", "belongs to"},
    {kOptionForce, "--force", "belongs to"},
    {kOptionWindow, "--window", "belongs to"},
    {kOptionLocked, "--locked", "belongs to"},
    {kOptionWhose, "--user and --everyone", "belong to"},
    {kOptionUsage, "--today, --week, --days and --app", "belong to"},
};

// Folds the options into one bit a group, so --for and --until look alike here: --until with
// --locked gives kOptionTime | kOptionLocked. A field without a line here, such as json, is never
// reported as misplaced.
unsigned optionsGiven(const CtlOptions& options) {
  unsigned given = 0;
  if (options.forText || options.untilText) given |= kOptionTime;
  if (options.teamId || options.output || options.organization) given |= kOptionProfile;
  if (options.name) given |= kOptionName;
  if (options.on || options.unitDir) given |= kOptionCalendar;
  if (options.watch) given |= kOptionWatch;
  if (options.force) given |= kOptionForce;
  if (options.window) given |= kOptionWindow;
  if (options.locked) given |= kOptionLocked;
  if (options.userText || options.everyone) given |= kOptionWhose;
  if (options.days || options.app) given |= kOptionUsage;
  return given;
}

// "block, schedule and profile": the typed verbs that take the option, in the help's order.
std::string takers(unsigned option) {
  std::vector<std::string_view> names;
  for (const auto& spec : kVerbs) {
    if (spec.options & option) names.push_back(spec.name);
  }
  std::string text;
  for (std::size_t i = 0; i < names.size(); ++i) {
    // The last name is joined with " and ", those between with ", ". For kOptionWhose the names
    // are block, usage and profile, giving "block, usage and profile"; a single name gets no
    // joiner.
    if (i > 0) text += i + 1 == names.size() ? " and " : ", ";
    text += names[i];
  }
  return text;
}

}  // namespace

// The span views a table that lasts as long as the program, so callers may keep it and pointers to
// its rows.
std::span<const VerbSpec> verbTable() { return kVerbs; }

const VerbSpec& verbSpec(Verb verb) {
  for (const auto& spec : kVerbs) {
    if (spec.verb == verb) return spec;
  }
  // A verb added to the enum needs a row as well, or it would be given block's row here.
  return kVerbs.front();  // unreachable: every verb has its row
}

// Gives null for an unknown name and for the socket's own verbs, events and blocks. It does not
// look at the platform: install is found on Linux too, so the caller has to compare home.
const VerbSpec* typedVerb(std::string_view name) {
  for (const auto& spec : kVerbs) {
    if (spec.name == name && spec.home != VerbHome::controlSocket) return &spec;
  }
  return nullptr;
}

const VerbSpec* controlVerb(std::string_view name) {
  for (const auto& spec : kVerbs) {
    // Lets in the verbs the filter answers (block, unblock, list, usage, status) and, by the
    // second test, events and blocks, whose route is none. The probed verbs, apps and why, are not
    // found by this lookup.
    if (spec.name == name &&
        (spec.route == FilterRoute::answers || spec.home == VerbHome::controlSocket)) {
      return &spec;
    }
  }
  return nullptr;
}

std::optional<std::string> misplacedOption(const VerbSpec& spec, const CtlOptions& options) {
  // What was given less what the verb takes. For unblock with --force the Force bit is left, and
  // the answer is "--force belongs to block and schedule".
  const unsigned wrong = optionsGiven(options) & ~spec.options;
  for (const auto& words : kOptionWords) {
    if (wrong & words.option) {
      return std::string(words.words) + " " + words.belongs + " " + takers(words.option);
    }
  }
  return std::nullopt;
}

std::optional<std::string> operandsProblem(const VerbSpec& spec,
                                           const std::vector<std::string>& operands) {
  switch (spec.operands) {
    case Operands::none:
      if (!operands.empty()) return std::string(spec.name) + " takes no operands";
      return std::nullopt;
    case Operands::ids:
      return whyNotIds(operands);
    case Operands::onePid:
      // The count is tested first because front() on an empty vector is undefined.
      if (operands.size() != 1) return std::string(spec.name) + " takes one process id";
      if (!parseProcessId(operands.front())) {
        return inQuotes(operands.front()) + " is not a process id";
      }
      return std::nullopt;
    // Any number of words passes, none included; what they mean is left to the code that runs the
    // verb.
    case Operands::anyWords:
      return std::nullopt;
  }
  return std::nullopt;
}

// Refusals made here come back as ordinary results inside the Expected, so its error state can
// come only from a handler. Operands are judged first: why without a process id is told that its
// words are bad, not that it cannot run here.
Expected<VerbResult> runSharedVerb(const VerbSpec& spec, BlockListStore* store,
                                   const CtlOptions& options, WallTime now,
                                   const CtlPlatform* platform) {
  if (auto problem = operandsProblem(spec, options.operands)) {
    return VerbResult(Refusal{RefusalCode::badWords, {std::move(*problem)}});
  }
  // A null handler marks a verb that is not run through this function, such as apps or status. The
  // store is required only of rows that use it.
  if (spec.shared == nullptr || (spec.usesStore && store == nullptr)) {
    return VerbResult(Refusal{RefusalCode::notACommandHere, {std::string(spec.name)}});
  }
  return spec.shared({store, options, now, platform});
}

int runSharedVerb(const VerbSpec& spec, BlockListStore* store, const CtlOptions& options,
                  WallTime now, CtlStreams io) {
  // The same now serves for running and printing, so the time left is counted from the moment the
  // verb was judged by. No platform is passed, which leaves that parameter at its default.
  return printed(runSharedVerb(spec, store, options, now), {now, options.json}, io);
}

std::string verbUsage(CommandPlatform platform) {
  const bool linux = platform == CommandPlatform::linux;
  const VerbHome own = linux ? VerbHome::linux : VerbHome::macos;
  std::string text =
      "usage: tey-filter-ctl [--config FILE | --control SOCKET] [--json] COMMAND ...\n";
  for (const auto& spec : kVerbs) {
    // The socket's verbs match neither test and stay out of the help. Rows with an empty usage add
    // nothing: help has no line, and uninstall shares the one of install.
    if (spec.home == VerbHome::everywhere || spec.home == own) text += spec.usage;
    // The line for status differs by platform, so it cannot stand in the table. It is added after
    // why because the status row comes next.
    if (spec.verb == why) {
      text += linux ? "  status                         whether the filter is running\n"
                    : "  status                         the extension, the filter and the blocks\n";
    }
  }
  text +=
      "  --version                      this command's version\n"
      "An ID is an application ID (org.mozilla.firefox, com.slack.Slack), a snap's\n"
      "<snap>_<app>, or exe:<path> for one executable";
  // Both endings begin with a full stop, since the text before them stops in mid-sentence.
  text +=
      linux ? ". The configuration defaults to\n"
              "/etc/tey-filter/blocklist.plist. While the filter runs, block, unblock and list go\n"
              "through it (/run/tey-filter/control): anyone at the desktop may block, and ending\n"
              "a block early needs an administrator. Exit status: 0 done, 1 failed, 2 bad input.\n"
            : ". Blocks are kept in the filter's\n"
              "configuration, which the running extension follows at once. Exit status: 0 done,\n"
              "1 failed, 2 bad input.\n";
  return text;
}

}  // namespace tey
