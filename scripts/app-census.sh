#!/bin/bash
# Starts real desktop applications from a shell, headless (Xvfb) and in a network namespace with
# no route out, and asks `tey-filter-ctl why` about every process of each whether it carries the
# desktop ID a person would block. Applications that are not installed are skipped.
#
#   scripts/app-census.sh [BUILD_DIR]     (as root; BUILD_DIR defaults to build/debug)
set -u
if [ "${TEY_REAL_APPS:-}" != 1 ] && [ -n "${TEY_CTEST:-}" ]; then
  echo "skip: set TEY_REAL_APPS=1 to run real applications"; exit 77
fi
build=${1:-build/debug}
ctl=$(realpath "$build/host/tey-filter-ctl")
settle=${SETTLE:-8}
work=$(mktemp -d)
ns=tey-census-$$
trap 'ip netns del $ns 2>/dev/null; kill $xvfb 2>/dev/null; rm -rf "$work"' EXIT
ip netns add $ns && ip -n $ns link set lo up
Xvfb :77 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:77 HOME=$work/home XDG_CONFIG_HOME=$work/home/.config
mkdir -p "$HOME"
# A session bus of its own, as a desktop has: several applications will not start without one.
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
buspid=${bus##*$'\n'}
trap 'ip netns del $ns 2>/dev/null; kill $xvfb $buspid 2>/dev/null; rm -rf "$work"' EXIT
sleep 1

# desktop ID | command typed in a shell
apps=(
  "chromium|chromium --no-sandbox --no-first-run --user-data-dir=$work/chromium --disable-background-networking about:blank"
  "firefox-esr|firefox-esr --no-remote --profile $work/ff about:blank"
  "thunderbird|thunderbird --no-remote --profile $work/tb"
  "links2|xlinks2 http://192.0.2.1/"
  "org.remmina.Remmina|remmina"
  "deluge|deluge-gtk"
  "gpodder|gpodder"
  "org.openstreetmap.josm|josm"
  "org.gnome.Epiphany|epiphany-browser --private-instance http://192.0.2.1/"
  "net.sourceforge.liferea|liferea"
  "filezilla|filezilla"
  "transmission-gtk|transmission-gtk"
  "io.github.Hexchat|hexchat"
  "io.github.quodlibet.QuodLibet|quodlibet"
)

descendants() {  # every process below $1, itself included
  local all=" $1 " grew=1
  while [ $grew = 1 ]; do
    grew=0
    for stat in /proc/[0-9]*/stat; do
      { read -r pid _ <"$stat"; } 2>/dev/null || continue
      ppid=$(sed 's/.*) [A-Za-z] \([0-9]*\).*/\1/' "$stat" 2>/dev/null) || continue
      if [[ $all == *" $ppid "* && $all != *" $pid "* ]]; then all+="$pid "; grew=1; fi
    done
  done
  echo $all
}

recognised=0 tried=0
for app in "${apps[@]}"; do
  id=${app%%|*} command=${app#*|}
  program=${command%% *}
  if ! command -v "$program" >/dev/null; then echo "skip $id: $program is not installed"; continue; fi
  mkdir -p "$work/chromium" "$work/ff" "$work/tb"
  setsid ip netns exec $ns bash -c "exec $command" >"$work/$id.log" 2>&1 &
  leader=$!
  sleep "$settle"
  pids=$(descendants $leader)
  total=0 hits=0 missing="" sources=""
  for pid in $pids; do
    out=$("$ctl" why "$pid" --json 2>/dev/null) || continue
    total=$((total + 1))
    if source=$(grep -o "\"id\":\"$id\",\"source\":\"[a-z-]*" <<<"$out"); then
      hits=$((hits + 1))
      source=${source##*\"}
      [[ " $sources " == *" $source "* ]] || sources+=" $source"
    else
      missing+=" $pid:$(readlink /proc/$pid/exe)"
    fi
  done
  pkill -KILL -s "$(ps -o sid= -p $leader | tr -d ' ')" 2>/dev/null
  wait $leader 2>/dev/null
  tried=$((tried + 1))
  if [ $total -gt 0 ] && [ $hits = $total ]; then
    recognised=$((recognised + 1)); echo "ok   $id: $hits of $total processes, by:$sources"
  else
    echo "MISS $id: $hits of $total processes;$missing"
  fi
done
echo "recognised from a shell: $recognised of $tried"
[ $tried -gt 0 ] || exit 77
[ $recognised = $tried ]
