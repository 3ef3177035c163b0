#!/usr/bin/env bash
# The Debian package as lintian judges it (no error, no warning but those overridden with their
# reason), then in a clean Debian 12 root (debootstrap): it installs with its dependencies,
# its files and unit are in place and systemd accepts the unit, removal leaves only the
# conffile, and a purge leaves nothing. As root; downloads a minimal Debian once.
#
#   scripts/package-test.sh PACKAGE.deb [ROOT_CACHE]
set -euo pipefail
deb=$(realpath "$1")
cache=${2:-/var/cache/tey-package-test/bookworm}
command -v lintian >/dev/null ||
  DEBIAN_FRONTEND=noninteractive apt-get install -y -qq lintian >/dev/null ||
  { echo "package-test: lintian is missing and cannot be installed" >&2; exit 1; }
lintian --fail-on error,warning --tag-display-limit 0 "$deb" 2>&1 | grep -v "root privileges" ||
  true
lintian --fail-on error,warning "$deb" >/dev/null 2>&1 ||
  { echo "package-test: FAIL: lintian finds errors or warnings" >&2; exit 1; }
echo "package-test: lintian finds no error and no warning"
if [[ ! -x $cache/usr/bin/dpkg ]]; then
  echo "package-test: making a clean Debian 12 root in $cache (once)"
  mkdir -p "$cache"
  debootstrap --variant=minbase bookworm "$cache" http://deb.debian.org/debian >/dev/null
  # What a Debian system with systemd has, and what checks the unit: systemd and man.
  mount -t proc proc "$cache/proc"
  chroot "$cache" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd man-db \
    >/dev/null || { umount "$cache/proc"; exit 1; }
  umount "$cache/proc"
fi
root=$(mktemp -d)
trap 'umount "$root/proc" 2>/dev/null || true; rm -rf "$root"' EXIT
cp -a "$cache/." "$root/"
mount -t proc proc "$root/proc"
cp "$deb" "$root/tmp/tey.deb"
in_root() { chroot "$root" env DEBIAN_FRONTEND=noninteractive PATH=/usr/sbin:/usr/bin:/sbin:/bin "$@"; }
fail() { echo "package-test: FAIL: $*" >&2; exit 1; }

# A user, whose schedules a purge must take with it.
in_root useradd --create-home alice
mkdir -p "$root/home/alice/.config/systemd/user/timers.target.wants"
before=$(mktemp)
in_root find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var/cache -prune \
  -o -path /var/lib/apt -prune -o -path /var/log -prune -o -print | sort >"$before"

in_root apt-get update -qq >/dev/null
in_root apt-get install -y -qq /tmp/tey.deb >/dev/null 2>&1 || fail "the package does not install"
for f in /usr/bin/tey-filter-host /usr/bin/tey-filter-ctl /usr/bin/tey-filter-notify \
         /usr/lib/systemd/system/tey-filter.service /usr/lib/systemd/system/tey-filter-failed.service \
         /usr/share/polkit-1/actions/org.pelmo.tey.policy \
         /etc/xdg/autostart/tey-filter-notify.desktop /usr/share/man/man1/tey-filter-ctl.1.gz \
         /usr/share/man/man8/tey-filter-host.8.gz /etc/tey-filter/blocklist.plist \
         /usr/share/doc/tey-filter/copyright /usr/share/doc/tey-filter/changelog.gz \
         /usr/share/bash-completion/completions/tey-filter-ctl; do
  [[ -e $root$f ]] || fail "$f is missing"
done
in_root tey-filter-ctl --version | grep -q "tey-filter-ctl " || fail "tey-filter-ctl does not run"
in_root tey-filter-host --help >/dev/null || fail "tey-filter-host does not run"
[[ -L $root/etc/systemd/system/multi-user.target.wants/tey-filter.service ]] ||
  fail "the service is not enabled"
in_root systemd-analyze verify /usr/lib/systemd/system/tey-filter.service \
  /usr/lib/systemd/system/tey-filter-failed.service ||
  fail "systemd does not accept the unit"

# A schedule of root's and one of alice's, as schedule add leaves them (enabled).
in_root tey-filter-ctl schedule add firefox-esr --force --on daily --for 1h \
  --unit-dir /etc/systemd/system >/dev/null || fail "root's schedule was not written"
user_units=/home/alice/.config/systemd/user
in_root tey-filter-ctl schedule add firefox-esr --force --on daily --for 1h \
  --unit-dir $user_units >/dev/null || fail "alice's schedule was not written"
ln -s ../tey-block-firefox-esr.timer "$root$user_units/timers.target.wants/"
removal=$(in_root dpkg -r tey-filter 2>&1) || fail "removal failed: $removal"
grep -q "kept /etc/tey-filter/blocklist.plist and the schedules" <<<"$removal" ||
  fail "removal does not say what it keeps: $removal"
[[ -e $root/etc/tey-filter/blocklist.plist ]] || fail "removal took the block list"
[[ ! -e $root/usr/bin/tey-filter-ctl ]] || fail "removal left the programs"
in_root dpkg -P tey-filter >/dev/null 2>&1 || fail "purge failed"
after=$(mktemp)
in_root find / -xdev -path /proc -prune -o -path /tmp -prune -o -path /var/cache -prune \
  -o -path /var/lib/apt -prune -o -path /var/log -prune -o -print | sort >"$after"
# What the dependencies brought stays; nothing of ours may.
left=$(comm -13 "$before" "$after" | grep -i tey || true)
[[ -z $left ]] || fail "the purge left: $left"
echo "package-test: installs, runs, is enabled, its unit verifies; removal keeps the block list and says so; purge leaves nothing, users' schedules included"
