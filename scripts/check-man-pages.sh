#!/usr/bin/env bash
# The manual pages against the programs: each page formats without a warning, has EXAMPLES, and
# names every option its program's --help lists (and, for tey-filter-ctl, every command).
#   scripts/check-man-pages.sh BUILD_DIR
set -euo pipefail
cd "$(dirname "$0")/.."
build=${1:?the build folder}
command -v groff >/dev/null || { echo "skip: groff is missing"; exit 77; }
failures=0
check() {  # page program
  local page=$1 program=$2 warnings
  warnings=$(groff -man -ww -z "$page" 2>&1) || true
  if [[ -n $warnings ]]; then echo "FAIL: $page: $warnings"; failures=1; fi
  grep -q '^\.SH EXAMPLES' "$page" || { echo "FAIL: $page has no EXAMPLES"; failures=1; }
  local help option
  help=$("$build/host/$program" --help 2>&1 || true)
  for option in $(grep -oE -- '--[a-z][a-z-]+' <<<"$help" | sort -u); do
    grep -qF -- "${option//-/\\-}" "$page" || { echo "FAIL: $page omits $option"; failures=1; }
  done
}
check examples/linux/man/tey-filter-ctl.1 tey-filter-ctl
check examples/linux/man/tey-filter-host.8 tey-filter-host
check examples/linux/man/tey-filter-notify.1 tey-filter-notify
check examples/linux/man/tey-filter-gui.1 tey-filter-gui
for verb in $("$build/host/tey-filter-ctl" --help | sed -nE 's/^  ([a-z]+) .*/\1/p' | sort -u); do
  grep -qE "^\\\\fB$verb|^\.B $verb" examples/linux/man/tey-filter-ctl.1 ||
    { echo "FAIL: tey-filter-ctl.1 omits the command $verb"; failures=1; }
done
((failures == 0)) && echo "man pages: every option and command, with examples"
exit $failures
