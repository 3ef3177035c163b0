#!/usr/bin/env bash
# The filter's systemd units under a real systemd: a fresh Debian root booted with
# systemd-nspawn -b, the built units installed with stand-in programs for the filter. One that
# keeps failing is started again 5 times and then left failed, and tey-filter-failed.service
# logs that at the error level and leaves the note `tey-filter-ctl status` reads; one that
# exits 2 (a refused command line) is not started again; one that ends cleanly on its own is.
#
#   scripts/unit-boot-check.sh BUILD_DIR    (as root; TEY_UNIT_BOOT_CHECK=1 under ctest, since
#                                            it downloads a Debian root through the host)
set -uo pipefail
build=${1:?the build folder}
if [[ ${TEY_UNIT_BOOT_CHECK:-} != 1 && -n ${TEY_CTEST:-} ]]; then
  echo "skip: set TEY_UNIT_BOOT_CHECK=1 to boot a fresh Debian root with the units"; exit 77
fi
for tool in systemd-nspawn debootstrap; do
  command -v $tool >/dev/null || { echo "skip: $tool is missing"; exit 77; }
done
((EUID == 0)) || { echo "skip: needs root"; exit 77; }
work=$(mktemp -d /var/tmp/tey-units.XXXXXX)
trap 'rm -rf "$work"' EXIT
root=$work/root
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus bookworm "$root" \
  http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
  { tail -5 "$work/debootstrap.log"; echo "skip: no Debian root to be had"; exit 77; }
units=$root/etc/systemd/system
stand_in() {  # NAME COMMAND: the filter's unit as a NAME that runs COMMAND instead
  local name=$1 command=$2
  sed -e "s|^ExecStart=.*|ExecStart=/bin/sh -c '$command'|" "$build/tey-filter.service" \
    >"$units/$name.service"
  if [[ $name != tey-filter ]]; then
    # Only the filter's own name is followed by the failed unit; the others keep out of its
    # runtime folder, which each stop would remove.
    sed -i -e '/^OnFailure=/d' -e '/^RuntimeDirectory=/d' -e '/^StateDirectory/d' \
      -e 's/^StartLimitBurst=.*/StartLimitBurst=100/' "$units/$name.service"
  fi
  ln -sf "../$name.service" "$units/multi-user.target.wants/$name.service"
}
mkdir -p "$units/multi-user.target.wants"
cp "$build/tey-filter-failed.service" "$units/"
stand_in tey-filter 'exit 1'
stand_in tey-usage 'exit 2'
stand_in tey-clean 'sleep 1; exit 0'
cat >"$units/tey-check.service" <<'UNIT'
[Unit]
After=multi-user.target
[Service]
Type=oneshot
ExecStartPre=/bin/sleep 15
ExecStart=/bin/sh -c 'for u in tey-filter tey-usage tey-clean; do echo "$u $(systemctl show $u -p ActiveState --value) $(systemctl show $u -p NRestarts --value)"; done >/root/result; cp /run/tey-filter/control.failed /root/note; journalctl -b -q -p err -o cat >/root/errors; systemctl poweroff'
[Install]
WantedBy=multi-user.target
UNIT
ln -sf ../tey-check.service "$units/multi-user.target.wants/tey-check.service"
timeout 120 systemd-nspawn -q -b --register=no --keep-unit -D "$root" \
  --machine="tey-units-$$" >"$work/boot.log" 2>&1
[[ -e $root/root/result ]] || { tail -20 "$work/boot.log"; echo "FAIL: the root did not boot"; exit 1; }
failures=0
expect() {  # WHAT TEXT FILE
  grep -qE "$2" "$root/root/$3" || { echo "FAIL: $1: $(cat "$root/root/$3")"; failures=1; }
}
expect "a filter that keeps failing is started 5 times more, then left" '^tey-filter failed 5$' result
expect "a refused command line is not started again" '^tey-usage failed 0$' result
expect "a clean end nobody asked for is started again" '^tey-clean (active|activating) [1-9]' result
expect "the note status reads" '^[0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9:]{8}Z [a-z-]+$' note
expect "the failure said at the error level" \
  '^tey-filter.service failed \([a-z-]+\) and is not started again: no connection is filtered' errors
((failures == 0)) && echo "units under systemd: restarted, left after 5 failures, and that said"
exit $failures
