#!/usr/bin/env bash
# Photographs tey-filter-gui under Xvfb in its main states, into docs/screenshots/: driven by
# the keyboard through xdotool, as a person would, against the real control server on a block
# list of its own (control_stand_in), so this machine's firewall is not touched.
#   scripts/screenshots.sh [BUILD_DIR]   (as root: installs what it needs; the window runs as
#                                         nobody, as it refuses root)
set -euo pipefail
cd "$(dirname "$0")/.."
bash scripts/bootstrap.sh screenshots
build=${1:-build/debug}
if [[ ! -x $build/host/tey-filter-gui || ! -x $build/host/control_stand_in ]]; then
  cmake --preset debug >/dev/null
  cmake --build "$build" -j"$(nproc)" --target tey-filter-gui tey-filter-ctl control_stand_in >/dev/null
fi
build=$(realpath "$build")
out=$(realpath docs/screenshots)
mkdir -p "$out"
work=$(mktemp -d)
chmod 755 "$work"
pids=()
cleanup() {
  pkill -u 65534 -x tey-filter-gui || true
  pkill -u 65534 -f "/host/control_stand_in" || true
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

# A person's installed applications: desktop files with icons of the Adwaita theme.
mkdir -p "$work/share/applications" "$work/run" "$work/home"
ln -s /usr/share/icons "$work/share/icons"
while IFS='|' read -r id name icon; do
  printf '[Desktop Entry]\nType=Application\nName=%s\nIcon=%s\nExec=/bin/true\n' "$name" "$icon" \
    >"$work/share/applications/$id.desktop"
done <<'APPS'
firefox-esr|Firefox ESR|web-browser
org.gnome.Calculator|Calculator|accessories-calculator
org.gnome.Terminal|Terminal|utilities-terminal
thunderbird|Thunderbird Mail|mail-send
org.gnome.Maps|Maps|find-location
org.gnome.Software|Software|system-software-install
com.valvesoftware.Steam|Steam|applications-games
org.telegram.desktop|Telegram|user-available
APPS
chown -R 65534:65534 "$work"
as_user() {
  setpriv --reuid=65534 --regid=65534 --clear-groups env -i PATH=/usr/bin:/bin HOME="$work/home" \
    XDG_RUNTIME_DIR="$work/run" XDG_DATA_DIRS="$work/share" XDG_DATA_HOME="$work/share" \
    DISPLAY=:97 LANG=C.UTF-8 TZ="${TZ:-Europe/Berlin}" "$@"
}

Xvfb :97 -screen 0 1600x1200x24 -nolisten tcp >/dev/null 2>&1 &
pids+=($!)
for _ in $(seq 50); do [[ -e /tmp/.X11-unix/X97 ]] && break; sleep 0.1; done
as_user "$build/host/control_stand_in" "$work/run/control" "$work/blocklist.plist" \
  --drops firefox-esr >/dev/null &
pids+=($!)
for _ in $(seq 50); do [[ -S $work/run/control ]] && break; sleep 0.1; done
ctl() { as_user "$build/host/tey-filter-ctl" --control "$work/run/control" "$@" >/dev/null; }
ctl block org.gnome.Maps --for 45m
ctl block com.valvesoftware.Steam --until "tomorrow 18:00"

window=""
start() {  # the window's arguments...
  as_user "$build/host/tey-filter-gui" --no-tray "$@" >/dev/null 2>&1 &
  gui=$!
  pids+=($gui)
  window=$(DISPLAY=:97 xdotool search --sync --onlyvisible --name "Tey Filter" | head -1)
  place 760 540
}
place() {  # width height: the window at the screen's corner, focused
  sleep 1
  DISPLAY=:97 xdotool windowmove --sync "$window" 0 0 windowsize --sync "$window" "$1" "$2" \
    windowfocus --sync "$window"
  sleep 1.5
}
keys() { DISPLAY=:97 xdotool key --delay 80 "$@"; sleep 0.8; }
typed() { DISPLAY=:97 xdotool type --delay 60 "$1"; sleep 0.8; }
stop_window() {  # the window runs below the subshell that started it
  pkill -u 65534 -x tey-filter-gui || true
  while pgrep -u 65534 -x tey-filter-gui >/dev/null; do sleep 0.1; done
  wait "$gui" 2>/dev/null || true
}
shot() {  # name: the window's part of the screen (there is no window manager to frame it)
  local WIDTH HEIGHT
  eval "$(DISPLAY=:97 xdotool getwindowgeometry --shell "$window" | grep -E '^(WIDTH|HEIGHT)=')"
  DISPLAY=:97 import -window root -crop "${WIDTH}x${HEIGHT}+0+0" +repage "$out/$1.png"
  echo "screenshot: docs/screenshots/$1.png"
}

# The filter is not running: nothing listens on the socket.
start --control "$work/run/nothing"
shot not-running
stop_window

start --control "$work/run/control"
typed "fire"
keys Return Return        # to the list; Enter chooses its first match
keys alt+f Down Down Up   # Block for: 2 hours
shot block
keys alt+b
keys alt+n
shot blocked
keys alt+u
sleep 1
shot unblock-refused
keys alt+t
sleep 2.5
shot activity
keys alt+k alt+s ctrl+a BackSpace
typed "firefx"
shot suggestions
stop_window


# HiDPI: the same window at twice the scale.
as_user env QT_SCALE_FACTOR=2 "$build/host/tey-filter-gui" --no-tray --control "$work/run/control" \
  >/dev/null 2>&1 &
gui=$!
pids+=($gui)
window=$(DISPLAY=:97 xdotool search --sync --onlyvisible --name "Tey Filter" | head -1)
place 1520 1080
keys alt+n
shot blocked-hidpi
