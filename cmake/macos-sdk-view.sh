#!/usr/bin/env bash
# macos-sdk-view.sh SDK VIEW: a view of a macOS SDK whose symbolic links work, made of links
# into the SDK (nothing is copied). An SDK that went through a tool that does not keep links
# has each link as a small file holding its target ("Versions/Current/Headers"); the view
# turns those back into links, so framework headers and .tbd stubs are found. An SDK with
# real links gives a view that is the same as the SDK.
set -euo pipefail
sdk=$(cd "$1" && pwd)
view=$2
stamp="$view/.made-from"
if [[ -f $stamp && $(cat "$stamp") == "$sdk" ]]; then exit 0; fi
rm -rf "$view"
mkdir -p "$(dirname "$view")"
cp -rs "$sdk" "$view"
chmod -R u+w "$view"
# A link's stand-in: one line, a relative path. It is taken once its target exists in the
# view, which may need other stand-ins taken first (Headers -> Versions/Current/Headers).
mapfile -d '' candidates < <(find "$sdk" -type f -size -300c -print0)
fixed=0
while :; do
  progress=0
  remaining=()
  for file in "${candidates[@]}"; do
    relative=${file#"$sdk"/}
    target=$(head -c 300 "$file")
    if [[ -z $target || $target == /* || ! $target =~ ^[A-Za-z0-9._+/-]+$ ]]; then continue; fi
    if [[ -e "$(dirname "$view/$relative")/$target" ]]; then
      ln -sfn "$target" "$view/$relative"
      fixed=$((fixed + 1))
      progress=1
    else
      remaining+=("$file")
    fi
  done
  ((progress)) || break
  candidates=("${remaining[@]}")
done
echo "$sdk" >"$stamp"
echo "macos-sdk-view: $view ($fixed link(s) restored)"
