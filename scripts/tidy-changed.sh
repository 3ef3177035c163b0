#!/usr/bin/env bash
# clang-tidy (the checks in .clang-tidy) on the C++ files changed since BASE, committed or not,
# with the flags the build used (its compile_commands.json). A changed header is checked
# through the source file beside it. Fails on any finding.
# Usage: tidy-changed.sh [BASE]   BASE: a commit, main by default
#        TEY_TIDY_BUILD=build/asan tidy-changed.sh   another configured build folder
set -euo pipefail
cd "$(dirname "$0")/.."
base=${1:-main}
build=${TEY_TIDY_BUILD:-build/debug}
if ! command -v clang-tidy >/dev/null; then
  echo "tidy-changed.sh: clang-tidy is not installed (apt-get install clang-tidy)" >&2
  exit 77
fi
if [[ ! -f $build/compile_commands.json ]]; then
  echo "tidy-changed.sh: no $build/compile_commands.json; configure first: cmake --preset debug" >&2
  exit 2
fi
if ! since=$(git merge-base "$base" HEAD 2>/dev/null); then
  echo "tidy-changed.sh: no commit named $base" >&2
  exit 2
fi
# The Mac's sources are not in a Linux build's compile commands.
mapfile -t changed < <(git diff --name-only --diff-filter=d "$since" -- '*.cc' '*.h' |
                         grep -v '^platform/macos/' || true)
sources=()
for f in "${changed[@]}"; do
  [[ $f == *.h ]] && f=${f%.h}.cc
  [[ -f $f ]] && grep -q "\"file\": \"[^\"]*/$f\"" "$build/compile_commands.json" && sources+=("$f")
done
mapfile -t sources < <(printf '%s\n' "${sources[@]}" | sort -u | sed '/^$/d')
if ((${#sources[@]} == 0)); then
  echo "tidy-changed.sh: no built C++ file changed since $base"
  exit 0
fi
echo "tidy-changed.sh: ${#sources[@]} file(s) changed since $base"
# Findings are errors (.clang-tidy); --quiet keeps the counts of suppressed ones out.
# Headers: the project's own rooms, never a library's or the build folder's.
rooms='common|blocklist|ownership|destination|provider|companion|presentation|platform|host|bench|fuzz'
set +e
printf '%s\n' "${sources[@]}" |
  xargs -P "${TEY_TIDY_JOBS:-4}" -n 1 clang-tidy -p "$build" --quiet \
    --header-filter="^$PWD/($rooms)/" 2>&1 | grep -v '^[0-9]* warnings\? generated\.$'
status=${PIPESTATUS[1]}
set -e
((status == 0)) && echo "tidy-changed.sh: no findings"
exit "$status"
