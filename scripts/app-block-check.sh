#!/bin/bash
# A block by desktop ID, end to end, for real browsers started from a shell: each is run twice,
# headless (Xvfb) in a network namespace whose only way out is a veth pair to a web server,
# through the live filter. Unblocked, its fetch reaches the server; blocked by the ID a person
# would pick, it does not, and the filter names the ID it dropped. Browsers that are not
# installed are skipped.
#
#   scripts/app-block-check.sh [BUILD_DIR]     (as root; BUILD_DIR defaults to build/debug)
set -u
if [ "${TEY_REAL_APPS:-}" != 1 ] && [ -n "${TEY_CTEST:-}" ]; then
  echo "skip: set TEY_REAL_APPS=1 to run real applications"; exit 77
fi
build=$(realpath "${1:-build/debug}")
here=$(dirname "$(realpath "$0")")
work=$(mktemp -d)
id=$$ server=tey-web-$$ client=tey-app-$$
# shellcheck source=../bench/netns.sh
source "$here/../bench/netns.sh"
cleanup() {
  kill "${xvfb:-}" "${web:-}" "${buspid:-}" 2>/dev/null
  delete_namespaces
  leave_own_cgroup
  rm -rf "$work"
}
trap cleanup EXIT
# The browsers are a person's, never a system service's, whoever runs the check.
enter_own_cgroup || { echo "skip: $(cat "$work/why")"; exit 77; }
make_namespaces || { echo "skip: $(cat "$work/why")"; exit 77; }
Xvfb :79 -nolisten tcp >/dev/null 2>&1 &
xvfb=$!
export DISPLAY=:79 HOME=$work/home
mkdir -p "$HOME"
bus=$(dbus-daemon --session --fork --print-address=1 --print-pid=1 --nosyslog)
export DBUS_SESSION_BUS_ADDRESS=${bus%%$'\n'*}
buspid=${bus##*$'\n'}
ip netns exec "$server" /usr/bin/python3 -m http.server --bind 198.18.0.1 8080 \
  >/dev/null 2>"$work/web.log" &
web=$!
url=http://198.18.0.1:8080/

# desktop ID | command typed in a shell
apps=(
  "chromium|chromium --no-sandbox --no-first-run --disable-background-networking --user-data-dir=$work/profile $url"
  "firefox-esr|firefox-esr --no-remote --profile $work/profile $url"
  "links2|xlinks2 $url"
)

config() {  # ID or "": the block list the filter follows
  local entry=""
  [ -n "$1" ] && entry="<key>$1</key><integer>4102444800</integer>"
  printf '<?xml version="1.0"?><plist version="1.0"><dict><key>blocked</key><dict>%s</dict></dict></plist>\n' \
    "$entry" >"$work/config.plist"
}

# Runs the app for a while through the filter; prints how many requests reached the server.
run() {  # command
  : >"$work/web.log"
  rm -rf "$work/profile" && mkdir -p "$work/profile"
  ip netns exec "$client" "$build/host/tey-filter-host" --config "$work/config.plist" \
    --nfqueue 21 --explain --format json >"$work/verdicts" 2>"$work/filter.err" &
  local filter=$!
  for _ in $(seq 100); do grep -q "filtering the connections" "$work/filter.err" && break; sleep 0.05; done
  setsid ip netns exec "$client" bash -c "exec $1" >"$work/app.log" 2>&1 &
  local app=$!
  sleep "${SETTLE:-10}"
  pkill -KILL -s "$(ps -o sid= -p $app | tr -d ' ')" 2>/dev/null
  wait $app 2>/dev/null
  kill $filter; wait $filter 2>/dev/null
  grep -c '"GET /' "$work/web.log"
}

failed=0 checked=0
for app in "${apps[@]}"; do
  appid=${app%%|*} command=${app#*|}
  if ! command -v "${command%% *}" >/dev/null; then echo "skip $appid: not installed"; continue; fi
  config ""
  open=$(run "$command")
  config "$appid"
  blocked=$(run "$command")
  drops=$(grep -c "\"verdict\":\"drop\".*\"id\":\"$appid\"" "$work/verdicts")
  checked=$((checked + 1))
  if [ "$open" -gt 0 ] && [ "$blocked" = 0 ] && [ "$drops" -gt 0 ]; then
    echo "ok   $appid: $open request(s) unblocked; blocked: none, $drops connection(s) dropped"
  else
    echo "FAIL $appid: $open request(s) unblocked; blocked: $blocked request(s), $drops drop(s)"
    failed=$((failed + 1))
  fi
done
echo "cut by a block of their desktop ID: $((checked - failed)) of $checked"
[ $checked -gt 0 ] || exit 77
[ $failed = 0 ]
