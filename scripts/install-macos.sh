#!/usr/bin/env bash
# On a Mac: copies a built "Tey Filter.app" to /Applications, where the system activates
# extensions from, and installs the command tey-filter-ctl in /usr/local/bin as a small script
# that runs the app's executable in place (a link to it would leave the extension unfound).
#   sudo scripts/install-macos.sh "build/macos/platform/macos/Tey Filter.app"
# --applications DIR and --bin DIR install elsewhere.
set -euo pipefail
here=$(cd "$(dirname "$0")/.." && pwd)
applications=/Applications
bin=/usr/local/bin
app=""
usage() {
  echo "usage: install-macos.sh [--applications DIR] [--bin DIR] PATH/TO/Tey\\ Filter.app" >&2
  exit 2
}
while (($#)); do
  case $1 in
    --applications) applications=${2:?}; shift ;;
    --bin) bin=${2:?}; shift ;;
    -h | --help) usage ;;
    -*) echo "install-macos.sh: no option $1" >&2; usage ;;
    *) [[ -z $app ]] || usage; app=$1 ;;
  esac
  shift
done
[[ -n $app ]] || usage
app=${app%/}
if [[ ! -x $app/Contents/MacOS/Tey\ Filter || ! -f $app/Contents/Info.plist ]]; then
  echo "install-macos.sh: $app is not a built Tey Filter.app (build the target tey_filter_app)" >&2
  exit 1
fi
for dir in "$applications" "$bin"; do
  mkdir -p "$dir" 2>/dev/null || true
  if [[ ! -w $dir ]]; then
    echo "install-macos.sh: cannot write to $dir: run it with sudo" >&2
    exit 1
  fi
done

installed="$applications/Tey Filter.app"
if [[ $(cd "$app" && pwd -P) != $(cd "$installed" 2>/dev/null && pwd -P) ]]; then
  rm -rf "$installed"
  # ditto keeps what a signature covers, extended attributes included; cp -R elsewhere.
  if command -v ditto >/dev/null; then ditto "$app" "$installed"; else cp -R "$app" "$installed"; fi
fi

command="$bin/tey-filter-ctl"
new=$(mktemp "$bin/.tey-filter-ctl.XXXXXX")
sed "s|^app=@TEY_INSTALLED_APP@\$|app=$(printf '%q' "$installed" | sed 's/[|&\\]/\\&/g')|" \
  "$here/platform/macos/tey-filter-ctl.in" >"$new"
chmod 755 "$new"
# Replaces an older link of the same name too.
mv -f "$new" "$command"
echo "install-macos.sh: installed $installed and $command"
echo "  next: tey-filter-ctl install    (activates the extension; approve it when asked)"
