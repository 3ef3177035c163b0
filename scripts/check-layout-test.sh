#!/usr/bin/env bash
# check-layout.sh on small trees of its own: a clean one passes; a portable room that includes
# glib, libbpf or a Linux header, or a room that includes upwards, fails with file and line.
set -euo pipefail
check="$(cd "$(dirname "$0")" && pwd)/check-layout.sh"
tree=$(mktemp -d)
trap 'rm -rf "$tree"' EXIT
mkdir -p "$tree"/{common,ownership,provider,platform/linux/identity}
printf '#include <string>\n#include <sys/stat.h>\n#include <nlohmann/json.hpp>\n' >"$tree/common/ok.h"
printf '#include <glib.h>\n#include "ownership/x.h"\n' >"$tree/platform/linux/identity/ok.cc"
printf '#include <glib.h>\n' >"$tree/ownership/test_only_test.cc"
bash "$check" "$tree" >/dev/null || { echo "FAIL: a clean tree was refused"; exit 1; }
failures=0
expect_refused() {  # room/file, its text, what the refusal must say
  printf '%s\n' "$2" >"$tree/$1"
  local said
  if said=$(bash "$check" "$tree" 2>&1); then
    echo "FAIL: $1 with '$2' passed"
    failures=1
  elif [[ $said != *"$3"* ]]; then
    echo "FAIL: $1: expected '$3', got: $said"
    failures=1
  fi
  rm -f "$tree/$1"
}
expect_refused ownership/bad.cc '#include <glib.h>' 'ownership/bad.cc:1: ownership is portable and may not include <glib.h>'
expect_refused provider/bad.h $'#include <string>\n#include <bpf/libbpf.h>' 'provider/bad.h:2:'
expect_refused common/bad.cc '#include <linux/netfilter.h>' 'common/bad.cc:1:'
expect_refused common/bad.cc '#include <libnetfilter_queue/libnetfilter_queue.h>' 'common/bad.cc:1:'
expect_refused common/bad.cc '#include "provider/x.h"' 'common may not include provider/x.h'
((failures == 0)) && echo "check-layout: refuses what it should"
exit $failures
