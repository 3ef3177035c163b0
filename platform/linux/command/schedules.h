// tey-filter-ctl schedule: recurring blocks as systemd timers, on the engine the system has.
#pragma once

#include "companion/companion_verbs.h"

namespace tey {

// schedule add ID... --on WHEN --for DURATION [--name NAME] [--force] [--unit-dir DIR]
// schedule list | schedule remove NAME
// As root the timers go to /etc/systemd/system, otherwise to the user's systemd folder, and are
// enabled there; with --unit-dir they are only written.
// schedule list answers with data (scheduleList); the others write their answer.
int scheduleVerb(const CtlOptions& options, CtlStreams io);
// The schedules, by name, each with its next start.
Expected<VerbResult> scheduleList(const CtlOptions& options);

// The window of a calendar event (systemd's OnCalendar) that is open now, as systemd counts
// it; not known where systemd-analyze cannot be asked.
CtlPlatform::Window calendarWindow(const std::string& on, WallDuration length, WallTime now);

}  // namespace tey
