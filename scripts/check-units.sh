#!/usr/bin/env bash
# The systemd units as built: systemd-analyze accepts them without a word, and the filter's
# service is started again on any end but a stop or a refused command line, and says so when it
# gives up.
#   scripts/check-units.sh BUILD_DIR
set -euo pipefail
build=${1:?the build folder}
command -v systemd-analyze >/dev/null || { echo "skip: systemd-analyze is missing"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
cp "$build/tey-filter.service" "$build/tey-filter-failed.service" "$work/"
# The programs where this build has them, not where they would be installed.
sed -i "s|^ExecStart=[^ ]*/tey-filter-host|ExecStart=$build/host/tey-filter-host|" \
  "$work/tey-filter.service"
failures=0
said=$(cd "$work" && systemd-analyze verify --man=no ./tey-filter.service ./tey-filter-failed.service 2>&1) ||
  { echo "FAIL: systemd-analyze refuses the units: $said"; failures=1; }
[[ -z $said ]] || { echo "FAIL: systemd-analyze warns: $said"; failures=1; }
for setting in Restart=always RestartPreventExitStatus=2 OnFailure=tey-filter-failed.service \
               StartLimitBurst= StartLimitIntervalSec=; do
  grep -q "^$setting" "$work/tey-filter.service" ||
    { echo "FAIL: tey-filter.service has no $setting"; failures=1; }
done
# The failed unit's command, as systemd hands it to the shell, leaves the note status reads.
command=$(sed -n 's/^ExecStart=//p' "$work/tey-filter-failed.service" |
  sed -e "s|^/bin/sh -c '||" -e "s|'\$||" -e 's/%%/%/g' -e 's/\$\$/$/g' -e 's/\\\\/\\/g' \
      -e "s|/run/tey-filter|$work/run|g")
said=$(MONITOR_SERVICE_RESULT=start-limit-hit /bin/sh -c "$command")
grep -qE '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z start-limit-hit$' "$work/run/control.failed" ||
  { echo "FAIL: the note is not as status reads it: $(cat "$work/run/control.failed" 2>&1)"; failures=1; }
[[ $said == "<3>tey-filter.service failed (start-limit-hit) and is not started again"* ]] ||
  { echo "FAIL: the failure is not said at the error level: $said"; failures=1; }
((failures == 0)) && echo "units: accepted; restarted on any end not asked for; a failure for good is said"
exit $failures
