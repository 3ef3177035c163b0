#!/usr/bin/env bash
# The rooms' one-way dependencies, checked on every #include outside the tests: each folder
# names the folders it may include, and anything else fails with the file and the line. The
# portable rooms also include no platform or third-party library beyond the few every platform
# builds with (so the Mac build never meets glib, say).
# Usage: check-layout.sh [ROOT]   (ROOT: a source tree, the checkout's own by default)
set -euo pipefail
cd "${1:-$(dirname "$0")/..}"
declare -A allowed=(
  [common]="common"
  [blocklist]="blocklist common"
  [ownership]="ownership common"
  [destination]="destination common"
  [provider]="provider judge blocklist ownership destination common"
  [judge]="judge blocklist ownership destination common"
  [companion]="companion provider judge blocklist ownership destination common"
  [usage]="usage common"
  [presentation]="presentation companion provider judge blocklist ownership destination common"
  [platform/linux]="platform/linux companion provider judge blocklist ownership destination common"
  [platform/linux/identity]="platform/linux/identity ownership blocklist common provider"
  [platform/linux/usage]="platform/linux/usage usage companion provider judge blocklist ownership destination common"
  [platform/linux/live]="platform/linux/live usage platform/linux/live/kernel platform/linux/live/core platform/linux/identity platform/linux provider judge blocklist ownership destination common"
  [platform/linux/live/core]="platform/linux/live/core usage judge blocklist destination common"
  [platform/linux/live/kernel]="platform/linux/live/kernel platform/linux/live/core usage platform/linux/identity platform/linux provider judge blocklist ownership destination common"
  [platform/linux/replay]="platform/linux/replay platform/linux/identity platform/linux provider judge blocklist ownership destination common"
  [platform/linux/control]="platform/linux/control platform/linux companion provider judge blocklist ownership destination common"
  [platform/linux/command]="platform/linux/command platform/linux/identity platform/linux companion provider judge blocklist ownership destination common"
  [platform/linux/gui]="platform/linux/gui usage presentation platform/linux/command platform/linux/identity platform/linux companion provider judge blocklist ownership destination common"
  [platform/linux/notify]="platform/linux/notify platform/linux/identity platform/linux companion provider judge blocklist ownership destination common"
  [platform/macos]="platform/macos provider judge blocklist ownership destination common"
  [platform/macos/app]="platform/macos/app platform/macos/command platform/macos presentation companion provider judge blocklist ownership destination common"
  [platform/macos/command]="platform/macos/command platform/macos companion provider judge blocklist ownership destination common"
)
portable=" common blocklist ownership destination judge provider companion presentation usage "
# What a portable room may take from outside the project: the C and C++ standard libraries,
# the POSIX calls both platforms have, and the libraries built on both.
portable_system='^(c?[a-z_]+|(unistd|fcntl|errno|time|pwd|sys/stat|sys/types)\.h|expat\.h|plist/plist\.h|nlohmann/json\.hpp)$'
room_of() {
  local dir=$1
  while [[ -n $dir && -z ${allowed[$dir]+x} ]]; do
    [[ $dir == */* ]] && dir=${dir%/*} || dir=""
  done
  echo "$dir"
}
sources() {
  if git rev-parse --is-inside-work-tree >/dev/null 2>&1; then
    git ls-files '*.cc' '*.h' '*.mm'
  else
    find . -type f \( -name '*.cc' -o -name '*.h' -o -name '*.mm' \) | sed 's|^\./||'
  fi
}
bad=0
while IFS= read -r file; do
  room=$(room_of "$(dirname "$file")")
  [[ -z $room ]] && continue
  while IFS=: read -r line include; do
    target=$(room_of "$(dirname "$include")")
    [[ -z $target ]] && continue
    if [[ " ${allowed[$room]} " != *" $target "* ]]; then
      echo "check-layout: $file:$line: $room may not include $include" >&2
      bad=1
    fi
  done < <(grep -n '^#include "' "$file" | sed -E 's/^([0-9]+):#include "([^"]+)".*/\1:\2/')
  [[ $portable == *" $room "* ]] || continue
  while IFS=: read -r line include; do
    if ! [[ $include =~ $portable_system ]]; then
      echo "check-layout: $file:$line: $room is portable and may not include <$include>;" \
        "platform code goes under platform/" >&2
      bad=1
    fi
  done < <(grep -n '^#include <' "$file" | sed -E 's/^([0-9]+):#include <([^>]+)>.*/\1:\2/')
done < <(sources | grep -v '_test\.cc$' | grep -v '/testing/')
((bad == 0)) && echo "layout: every include points one way"
exit $bad
