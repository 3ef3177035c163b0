#!/usr/bin/env bash
# The rooms' one-way dependencies, checked on every #include "..." outside the tests: each folder
# names the folders it may include, and anything else fails with the file and the line.
set -euo pipefail
cd "$(dirname "$0")/.."
declare -A allowed=(
  [common]="common"
  [blocklist]="blocklist common"
  [ownership]="ownership common"
  [destination]="destination common"
  [provider]="provider blocklist ownership destination common"
  [companion]="companion provider blocklist ownership destination common"
  [platform/linux]="platform/linux provider blocklist ownership destination common"
  [platform/linux/identity]="platform/linux/identity ownership common provider"
  [platform/linux/live]="platform/linux/live platform/linux/identity platform/linux provider blocklist ownership destination common"
  [platform/linux/replay]="platform/linux/replay platform/linux/identity platform/linux provider blocklist ownership destination common"
  [platform/linux/companion]="platform/linux/companion platform/linux/identity platform/linux companion provider blocklist ownership destination common"
  [platform/macos]="platform/macos provider blocklist ownership destination common"
  [platform/macos/companion]="platform/macos/companion platform/macos companion provider blocklist ownership destination common"
)
room_of() {
  local dir=$1
  while [[ -n $dir && -z ${allowed[$dir]+x} ]]; do
    [[ $dir == */* ]] && dir=${dir%/*} || dir=""
  done
  echo "$dir"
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
done < <(git ls-files '*.cc' '*.h' '*.mm' | grep -v '_test\.cc$' | grep -v '/testing/')
((bad == 0)) && echo "layout: every include points one way"
exit $bad
