#!/usr/bin/env bash
# clang-format over the project's own C, C++ and Objective-C++ sources (the files git tracks;
# generated files live in the build folders and are never tracked).
# Usage: format.sh           formats every file in place
#        format.sh --check   changes nothing; lists the files that differ and fails if any do
set -euo pipefail
cd "$(dirname "$0")/.."
if ! command -v clang-format >/dev/null; then
  echo "format.sh: clang-format is not installed (scripts/bootstrap.sh installs it)" >&2
  exit 77
fi
mapfile -t files < <(git ls-files -- '*.cc' '*.h' '*.mm' '*.c' '*.cpp' '*.hpp')
if ((${#files[@]} == 0)); then
  echo "format.sh: no sources found (not a git checkout?)" >&2
  exit 1
fi
if [[ ${1:-} == --check ]]; then
  # One run over every file; each difference is reported as "file:line:col: error: ...".
  status=0
  said=$(clang-format --dry-run --Werror "${files[@]}" 2>&1) || status=$?
  mapfile -t differ < <(sed -n 's/^\([^:]*\):[0-9]*:[0-9]*: error: .*/\1/p' <<<"$said" | sort -u)
  if ((status != 0 && ${#differ[@]} == 0)); then
    echo "format.sh: clang-format failed: $said" >&2
    exit 1
  fi
  if ((${#differ[@]})); then
    echo "${#differ[@]} of ${#files[@]} files are not clang-formatted; scripts/format.sh formats them:"
    printf '  %s\n' "${differ[@]}"
    exit 1
  fi
  echo "all ${#files[@]} files are clang-formatted"
elif [[ $# == 0 ]]; then
  clang-format -i "${files[@]}"
else
  echo "usage: format.sh [--check]" >&2
  exit 2
fi
