#!/usr/bin/env bash
# The bash completion of tey-filter-ctl, as a person's <TAB> meets it: each command offers its
# own options, schedule remove the schedules' names, unblock the blocked IDs, why the pids of
# the applications with connections in numeric order. The command it asks is a stand-in.
set -uo pipefail
source "$(dirname "$0")/../examples/linux/tey-filter-ctl.bash-completion"
tey-filter-ctl() {
  case "$*" in
    installed) printf 'firefox-esr      Firefox ESR\nchromium         Chromium\n' ;;
    list) printf 'firefox-esr  blocked until today 18:30 (2 hours left)\n' ;;
    "schedule list") printf 'work: firefox-esr blocked for 3h at Mon..Fri 09:00\nevenings: blocked for 1h at daily (next: today 20:00)\n' ;;
    "--json apps") printf '[{"id":"a","pids":[100,9]},{"id":"b","pids":[23]}]\n' ;;
  esac
}
failures=0
expect() {  # the words typed (the last one being completed), then what is offered
  local typed=$1 want=$2
  read -ra COMP_WORDS <<<"tey-filter-ctl $typed"
  [[ $typed == *" " ]] && COMP_WORDS+=("")
  COMP_CWORD=$((${#COMP_WORDS[@]} - 1))
  COMPREPLY=()
  _tey_filter_ctl
  local got="${COMPREPLY[*]}"
  if [[ $got != "$want" ]]; then
    echo "FAIL: '$typed<TAB>' offers '$got', not '$want'"
    failures=1
  fi
}
expect "bl" "block"
expect "block firefox-esr --" "--json --for --until --force --locked"
expect "unblock --" "--json"
expect "apps --" "--json --watch"
expect "schedule add firefox-esr --" "--json --on --for --name --force"
expect "schedule remove " "work evenings"
expect "schedule " "add list remove"
expect "unblock " "firefox-esr"
expect "block ch" "chromium"
expect "why " "9 23 100"
expect "usage --" "--json --today --week --days --app --user --everyone"
expect "usage --week --app fi" "firefox-esr"
expect "--" "--config --control --json --help --version"
((failures == 0)) && echo "completion: each command offers its own words"
exit $failures
