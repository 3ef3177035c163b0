#!/bin/bash
# The README's desktop section, followed as written on a fresh Debian 12 machine: a clean root
# booted with its own systemd (systemd-nspawn -b) that has a desktop user, dbus and Firefox and
# nothing of ours. Root runs scripts/install.sh from the source tree; the user, in an active
# local session as a display manager opens one, finds Firefox's ID, blocks it without a
# password, and Firefox's fetches stop; the user's early unblock is refused, root's is granted,
# and the fetches come back; a schedule becomes a user timer whose service blocks Firefox again;
# an administrator's policy rolled out by Ansible blocks Firefox, and no one but the policy ends it;
# with a second desktop user, bob: alice's own block is hers alone, an administrator's block for
# bob is his and he cannot end it, and root's block for everyone cuts both.
#
#   scripts/desktop-check.sh [ROOT_CACHE]    (as root; downloads packages through the host)
set -u
if [ "${TEY_DESKTOP_CHECK:-}" != 1 ] && [ -n "${TEY_CTEST:-}" ]; then
  echo "skip: set TEY_DESKTOP_CHECK=1 to boot a fresh Debian root and install into it"; exit 77
fi
for tool in systemd-nspawn debootstrap python3; do
  command -v $tool >/dev/null || { echo "skip: $tool is missing"; exit 77; }
done
repo=$(realpath "$(dirname "$0")/..")
cache=${1:-/var/cache/tey-package-test/bookworm}
machine=tey-desk veth=ve-tey-desk
# Not a private range: the filter never blocks private destinations.
host_ip=198.19.213.1 box_ip=198.19.213.2 url=http://198.19.213.1:8088/
work=$(mktemp -d /var/tmp/tey-desk.XXXXXX)
root=$work/root
forward=$(sysctl -n net.ipv4.ip_forward)
nat=(POSTROUTING -s "$box_ip/32" ! -o "$veth" -j MASQUERADE -m comment --comment "$machine")

cleanup() {
  kill "${web:-}" 2>/dev/null
  kill "${boot:-}" 2>/dev/null  # nspawn asks the container's systemd to power off
  wait "${boot:-}" 2>/dev/null
  iptables -t nat -D "${nat[@]}" 2>/dev/null
  sysctl -qw net.ipv4.ip_forward="$forward"
  rm -rf "$work"
}
trap cleanup EXIT
# Each step and how it ended, for the table at the end.
steps=() results=()
step() {
  ((${#results[@]} < ${#steps[@]})) && results+=(ok)
  steps+=("$*")
  printf '\n== %s\n' "$*"
}
summary() {  # the last step's result
  ((${#results[@]} < ${#steps[@]})) && results+=("$1")
  printf '\n%-78s %s\n' "STEP" "RESULT"
  for i in "${!steps[@]}"; do printf '%-78s %s\n' "${steps[i]:0:78}" "${results[i]:-not run}"; done
}
fail() {
  echo "FAIL: $*"
  echo "--- filter's journal:"
  box journalctl -q -u tey-filter 2>/dev/null | tail -20
  summary FAIL
  exit 1
}

if [[ ! -x $cache/usr/bin/dpkg ]]; then
  mkdir -p "$cache"
  # Quietly: a chroot has no init system and no terminal, which apt and its scripts remark on.
  debootstrap --variant=minbase bookworm "$cache" http://deb.debian.org/debian \
    >"$work/debootstrap.log" 2>&1 || { cat "$work/debootstrap.log"; exit 1; }
  mount -t proc proc "$cache/proc"
  chroot "$cache" env DEBIAN_FRONTEND=noninteractive apt-get install -y -qq systemd man-db \
    >"$work/apt.log" 2>&1 || { cat "$work/apt.log"; umount "$cache/proc"; exit 1; }
  umount "$cache/proc"
fi

step "a fresh Debian 12 desktop machine: systemd, dbus, logind sessions, Firefox, a user"
desktop=$cache-desktop  # made once: a clean root with what a desktop has, and nothing of ours
if [[ ! -x $desktop/usr/lib/firefox-esr/firefox-esr || ! -x $desktop/usr/bin/Xvfb ]]; then
  rm -rf "$desktop" && mkdir -p "$desktop" && cp -a "$cache/." "$desktop/"
  mount -t proc proc "$desktop/proc"
  chroot "$desktop" env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -qq && apt-get install -y -qq dbus libpam-systemd dbus-user-session \
       firefox-esr xvfb xauth at-spi2-core python3-pyatspi fonts-dejavu-core ansible-core' \
    >"$work/apt.log" 2>&1
  status=$?
  umount "$desktop/proc"
  [ $status = 0 ] || { cat "$work/apt.log"; rm -rf "$desktop"; exit 1; }
  chroot "$desktop" useradd -m -s /bin/bash alice
fi
chroot "$desktop" id bob >/dev/null 2>&1 || chroot "$desktop" useradd -m -s /bin/bash bob
if [[ ! -x $desktop/usr/bin/ansible-playbook ]]; then  # a desktop made before the policy step
  mount -t proc proc "$desktop/proc"
  chroot "$desktop" env DEBIAN_FRONTEND=noninteractive sh -c \
    'apt-get update -qq && apt-get install -y -qq ansible-core' >"$work/apt.log" 2>&1
  status=$?
  umount "$desktop/proc"
  [ $status = 0 ] || { cat "$work/apt.log"; exit 1; }
fi
mkdir -p "$root"
cp -a "$desktop/." "$root/"
# What a display manager does at login: PAM's session stack, whose pam_systemd registers the
# session with logind on seat0, so it is the active local session polkit's allow_active means.
printf '%s\n' 'auth sufficient pam_permit.so' 'account include common-account' \
  'session include common-session' >"$root/etc/pam.d/tey-desktop-login"
# The source tree as a person has it after cloning.
mkdir -p "$root/root/tey"
git -C "$repo" archive HEAD | tar -x -C "$root/root/tey"
# What stands for alice's screen reader: it drives the window through the accessibility tree.
install -D -m 755 "$repo/scripts/gui-at-spi-check.py" "$root/usr/local/lib/tey-check/gui-at-spi-check.py"

# No registration with machined: this machine need not run systemd itself.
systemd-nspawn -q -b -D "$root" -M "$machine" --register=no --keep-unit --network-veth \
  --console=passive \
  >"$work/console" 2>&1 &
boot=$!
# Commands enter the container's namespaces and ask its systemd to run them.
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$boot" -x systemd) && break
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/console"; echo "FAIL: the container did not boot"; exit 1; }
box() { nsenter -t "$leader" -a systemd-run --wait -q --pipe "$@"; }
as_user() {  # a command in the user's desktop session
  nsenter -t "$leader" -a systemd-run --wait -q --pipe --uid="$1" -p PAMName=tey-desktop-login \
    -E XDG_SEAT=seat0 -E XDG_SESSION_TYPE=x11 -E XDG_SESSION_CLASS=user \
    /bin/bash -lc "$2"
}
as_alice() { as_user alice "$1"; }
as_bob() { as_user bob "$1"; }
for _ in $(seq 120); do box true 2>/dev/null && break; sleep 0.5; done
echo "booted: $(box systemctl is-system-running --wait)"

# The container's network: a veth to this machine, which serves a page and forwards the rest.
ip addr add "$host_ip/24" dev "$veth" && ip link set "$veth" up || exit 1
nsenter -t "$leader" -n sh -c "ip addr add $box_ip/24 dev host0 && ip link set host0 up &&
  ip link set lo up && ip route add default via $host_ip" || exit 1
sysctl -qw net.ipv4.ip_forward=1
iptables -t nat -A "${nat[@]}"
# The page, and /stream: a response that never ends, so a browser on it keeps its connection.
cat >"$work/serve.py" <<'PY'
import http.server, sys, time
class Page(http.server.SimpleHTTPRequestHandler):
    def do_GET(self):
        if self.path != "/stream":
            return super().do_GET()
        self.send_response(200)
        self.send_header("Content-Type", "text/plain")
        self.end_headers()
        try:
            while True:
                self.wfile.write(b"tick\n"); self.wfile.flush(); time.sleep(1)
        except OSError:
            pass
http.server.ThreadingHTTPServer((sys.argv[1], 8088), Page).serve_forever()
PY
(cd "$work" && exec python3 serve.py "$host_ip") >/dev/null 2>"$work/web.log" &
web=$!

# Firefox as alice (or the user named), headless, for a while; prints how many of its requests
# reached the page.
fetches() {
  : >"$work/web.log"
  as_user "${1:-alice}" "rm -rf /tmp/ff-\$(id -u) && mkdir /tmp/ff-\$(id -u) &&
    timeout 15 firefox-esr --headless --no-remote --profile /tmp/ff-\$(id -u) $url >/dev/null 2>&1; true"
  grep -c '"GET /' "$work/web.log"
}

step "as root: ./scripts/install.sh"
box bash -c 'cd /root/tey && ./scripts/install.sh' >"$work/install.log" 2>&1 ||
  { cat "$work/install.log"; fail "install.sh failed"; }
tail -n 3 "$work/install.log"
box systemctl is-active tey-filter.service >/dev/null || fail "the service does not run"

step "as alice: tey-filter-ctl installed fire"
out=$(as_alice "tey-filter-ctl installed fire")
echo "$out"
grep -q "^firefox-esr" <<<"$out" || fail "firefox-esr is not listed"

step "Firefox unblocked"
open=$(fetches)
echo "$open request(s) reached the page"
[ "$open" -gt 0 ] || fail "Firefox never reached the page, so a block would show nothing"

step "as alice: tey-filter-ctl apps, while her Firefox holds a connection"
as_alice "rm -rf /tmp/ffa && mkdir /tmp/ffa &&
  timeout 25 firefox-esr --headless --no-remote --profile /tmp/ffa ${url}stream" >/dev/null 2>&1 &
streaming=$!
for _ in $(seq 20); do grep -q 'GET /stream' "$work/web.log" && break; sleep 1; done
sleep 2
out=$(as_alice "tey-filter-ctl apps")
echo "$out"
wait "$streaming"
grep -q "^firefox-esr " <<<"$out" || fail "alice's own Firefox is not among her applications"

step "as alice: tey-filter-ctl block firefox-esr --for 2h"
as_alice "tey-filter-ctl block firefox-esr --for 2h" || fail "alice's block was refused"
blocked=$(fetches)
drops=$(box journalctl -q -u tey-filter | grep -c "Dropping flows of firefox-esr")
echo "$blocked request(s) reached the page; the filter logged $drops drop line(s) for firefox-esr"
[ "$blocked" = 0 ] && [ "$drops" -gt 0 ] || fail "the block did not cut Firefox"

step "as alice: tey-filter-ctl unblock firefox-esr"
if as_alice "tey-filter-ctl unblock firefox-esr"; then fail "alice ended the block herself"; fi
[ "$(fetches)" = 0 ] || fail "the block ended"

step "as root: tey-filter-ctl unblock firefox-esr"
box tey-filter-ctl unblock firefox-esr || fail "root's unblock was refused"
again=$(fetches)
echo "$again request(s) reached the page"
[ "$again" -gt 0 ] || fail "Firefox stays cut after the unblock"

step "as alice: the window under Xvfb, through AT-SPI: Firefox ESR for 2 hours, then Unblock"
# Her display, her session bus (which starts the accessibility bus), the window she opens from
# the menu, and what a screen reader would do with it.
as_alice 'export DISPLAY=:5 DBUS_SESSION_BUS_ADDRESS=unix:path=/run/user/$(id -u)/bus
  Xvfb :5 -screen 0 1280x900x24 -nolisten tcp >/dev/null 2>&1 & x=$!
  sleep 1
  QT_LINUX_ACCESSIBILITY_ALWAYS_ON=1 tey-filter-gui --no-tray >/tmp/gui.log 2>&1 & g=$!
  check=/usr/local/lib/tey-check/gui-at-spi-check.py
  timeout 120 python3 $check block "Firefox ESR" >/tmp/gui-block.txt 2>&1
  timeout 120 python3 $check unblock >/tmp/gui-unblock.txt 2>&1
  kill $g $x; wait' >/dev/null 2>&1
gui_block=$(box cat /tmp/gui-block.txt 2>/dev/null)
gui_unblock=$(box cat /tmp/gui-unblock.txt 2>/dev/null)
echo "the window answered the block: $gui_block"
echo "the window answered the unblock: $gui_unblock"
grep -qE "^firefox-esr: blocked (for alice )?until .*\(2 hours left\)" <<<"$gui_block" ||
  fail "the window did not block Firefox ESR for 2 hours"
grep -q "not authorized: org.pelmo.tey.unblock" <<<"$gui_unblock" ||
  fail "the window's Unblock did not report the refusal"
blocked=$(fetches)
echo "$blocked request(s) reached the page"
[ "$blocked" = 0 ] || fail "Firefox fetched through the window's block"
box tey-filter-ctl unblock firefox-esr >/dev/null || fail "root's unblock was refused"

step "as alice: tey-filter-ctl schedule add firefox-esr --on \"Mon..Fri 09:00\" --for 3h"
as_alice 'tey-filter-ctl schedule add firefox-esr --on "Mon..Fri 09:00" --for 3h &&
  tey-filter-ctl schedule list && systemctl --user list-timers --all --no-pager | grep tey-block' ||
  fail "the schedule was not made"
as_alice 'grep -qx Persistent=true ~/.config/systemd/user/tey-block-firefox-esr.timer' ||
  fail "a missed start of the schedule would be skipped (no Persistent=true)"
# A schedule whose window opened ten minutes ago, its service started now as systemd starts a
# missed one when alice logs in: her user service is in no session of its own, its block is
# granted like hers, and it ends with the window, not an hour from now.
opened=$(date -d '-10 min' '+*-*-* %H:%M:%S')
as_alice "tey-filter-ctl schedule add firefox-esr --on '$opened' --for 1h --name late &&
  systemctl --user start tey-block-late.service" || fail "the late schedule did not run"
left=$(as_alice 'tey-filter-ctl list')
echo "$left"
grep -qE "firefox-esr .*\((49|50) minutes left\)" <<<"$left" ||
  fail "the late schedule's block does not end with its window"
[ "$(fetches)" = 0 ] || fail "the scheduled block did not cut Firefox"
# One whose window closed before it could run blocks nothing.
closed=$(date -d '-2 hours' '+*-*-* %H:%M:%S')
as_alice "tey-filter-ctl schedule add org.example.Missed --force --on '$closed' --for 1h &&
  systemctl --user start tey-block-org.example.Missed.service" ||
  fail "the missed schedule did not run"
if as_alice 'tey-filter-ctl list' | grep -q org.example.Missed; then
  fail "a schedule whose window had closed still blocked"
fi

step "as root: ansible-playbook -c local examples/linux/ansible/tey-policy.yml"
# An administrator's policy as configuration management rolls it out, applied to this machine.
playbook() {
  box bash -c "cd /root/tey/examples/linux/ansible &&
    ansible-playbook -c local -i localhost, tey-policy.yml -e '$1'" >"$work/ansible.log" 2>&1 ||
    { cat "$work/ansible.log"; fail "the playbook failed"; }
  tail -n 3 "$work/ansible.log"
}
box tey-filter-ctl unblock firefox-esr >/dev/null || fail "root's unblock was refused"  # the schedule's
playbook '{"tey_policy_blocks": {"firefox-esr": "2099-01-01 00:00:00"}}'
out=$(as_alice "tey-filter-ctl list")
echo "$out"
grep -q "^firefox-esr .*set by your administrator's policy" <<<"$out" ||
  fail "the policy's block is not listed as the policy's"
[ "$(fetches)" = 0 ] || fail "the policy did not cut Firefox"
if out=$(box tey-filter-ctl unblock firefox-esr 2>&1); then fail "root ended the policy's block"; fi
echo "$out"
grep -q "set by your administrator's policy" <<<"$out" || fail "the refusal does not say why"
playbook '{"tey_policy_state": "absent"}'
again=$(fetches)
echo "$again request(s) reached the page once the policy was lifted"
[ "$again" -gt 0 ] || fail "Firefox stays cut after the policy was lifted"

step "two users: alice's own block is hers alone; bob's, set by an administrator, he cannot end"
as_alice "tey-filter-ctl block firefox-esr --for 1h" || fail "alice's own block was refused"
[ "$(fetches alice)" = 0 ] || fail "alice's own block did not cut her Firefox"
[ "$(fetches bob)" -gt 0 ] || fail "alice's own block cut bob's Firefox"
if as_bob "tey-filter-ctl list; tey-filter-ctl --json list" | grep -q firefox-esr; then
  fail "bob is shown alice's own block"
fi
box tey-filter-ctl list | grep -q "^firefox-esr  blocked for alice until" ||
  fail "root is not shown alice's own block"
if out=$(as_alice "tey-filter-ctl block firefox-esr --for 1h --user bob" 2>&1); then
  fail "alice blocked bob's Firefox without an administrator"
fi
echo "$out"
grep -q "org.pelmo.tey.block-others" <<<"$out" || fail "the refusal does not name what it needs"
box tey-filter-ctl unblock firefox-esr >/dev/null || fail "root's unblock was refused"
box tey-filter-ctl block firefox-esr --for 1h --user bob || fail "root's block for bob was refused"
out=$(as_bob "tey-filter-ctl list")
echo "$out"
grep -q "^firefox-esr  blocked for bob until" <<<"$out" || fail "bob's block is not listed as his"
if as_bob "tey-filter-ctl unblock firefox-esr" >/dev/null 2>&1; then fail "bob ended his block"; fi
[ "$(fetches bob)" = 0 ] || fail "the block for bob did not cut his Firefox"
[ "$(fetches alice)" -gt 0 ] || fail "the block for bob cut alice's Firefox"
box tey-filter-ctl unblock firefox-esr >/dev/null || fail "root's unblock was refused"
box tey-filter-ctl block firefox-esr --for 1h || fail "root's block for everyone was refused"
[ "$(fetches alice)" = 0 ] && [ "$(fetches bob)" = 0 ] || fail "root's block did not cut both"
box tey-filter-ctl unblock firefox-esr >/dev/null || fail "root's unblock was refused"

step "as root: systemctl stop tey-filter leaves the firewall as it found it"
box systemctl stop tey-filter || fail "the service did not stop"
left=$(nsenter -t "$leader" -n sh -c 'iptables-save; ip6tables-save' | grep -v '^#')
[ -z "$left" ] || { echo "$left"; fail "the firewall keeps tables or rules of the filter's"; }

step "the README's desktop section works on a fresh machine"
summary ok
