#!/usr/bin/env bash
# The skipped tests of the last ctest run in a build folder, each with its reason: GoogleTest's
# GTEST_SKIP message, or a script's "skip: ..." line (exit status 77).
#
#   scripts/test-summary.sh BUILD_DIR
log=$1/Testing/Temporary/LastTest.log
[ -f "$log" ] || exit 0
awk '
  /^[0-9]+\/[0-9]+ Testing: / { name = $3; reason = ""; next }
  /: Skipped$/ { getline; reason = $0; next }
  /^skip: / { reason = substr($0, 7); next }
  /^\[  SKIPPED \]/ && reason == "" { reason = "(no reason given)"; next }
  /^"[^"]*" end time:/ { if (reason != "") { printf "  skipped %s: %s\n", name, reason; count++ }
                         reason = "" }
  END { if (count) printf "%d test(s) skipped\n", count }
' "$log"
