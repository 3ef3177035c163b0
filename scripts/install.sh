#!/usr/bin/env bash
# Builds the filter and its companion command, installs them with the systemd unit and
# /etc/tey-filter/blocklist.plist (kept if it is there), and starts the service. As root.
set -euo pipefail
cd "$(dirname "$0")/.."
if ((EUID != 0)); then
  echo "install.sh: run it as root (sudo $0)" >&2
  exit 1
fi
bash scripts/bootstrap.sh build
log=$(mktemp)
trap 'rm -f "$log"' EXIT
if ! { cmake --preset release && cmake --build --preset release -j"$(nproc)" \
         --target tey-filter-host tey-filter-ctl tey-filter-notify tey-filter-gui tey_compressed_docs; } \
       >"$log" 2>&1; then
  cat "$log" >&2
  exit 1
fi
cmake --install build/release
# The manual pages are found by man -k and apropos only once man's index knows them.
if command -v mandb >/dev/null; then mandb -q 2>/dev/null || true; fi
if [[ -d /run/systemd/system ]]; then
  systemctl daemon-reload
  systemctl enable --now tey-filter.service
  systemctl restart tey-filter.service
  echo "install.sh: tey-filter is running; block an application in Tey Filter (the applications"
  echo "  menu, or tey-filter-gui) or with: tey-filter-ctl block ID --for 2h"
else
  echo "install.sh: installed; this machine has no systemd, so start the filter yourself:"
  echo "  tey-filter-host --config /etc/tey-filter/blocklist.plist --nfqueue 0 &"
fi
