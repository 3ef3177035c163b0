#!/usr/bin/env bash
# Installs the Debian packages that the build, the tests and every documented command use.
# Says nothing when all are there, and shows apt's own output only when apt fails.
set -euo pipefail
# "bootstrap.sh build": what building and running the filter needs (install.sh), with polkit,
# which lets a desktop user block without root; otherwise the tests', the checks' and the
# packaging tools instead of polkit.
packages=(cmake make g++ pkg-config libbenchmark-dev libplist-dev libexpat1-dev nlohmann-json3-dev
          clang llvm lld libnetfilter-queue-dev libmnl-dev libglib2.0-dev iptables iproute2
          libbpf-dev bpftool liburing-dev file qt6-base-dev libqt6svg6 libsqlite3-dev)
# "bootstrap.sh screenshots": the tests' packages and an X server to photograph the window in.
if [[ ${1:-} == build ]]; then
  packages+=(dbus polkitd)
else
  packages+=(git libgtest-dev libgmock-dev libclang-rt-14-dev time dbus-daemon dpkg-dev groff-base faketime
             desktop-file-utils appstream openssl python3 clang-format clang-tidy
             prometheus)
  [[ ${1:-} == screenshots ]] && packages+=(xvfb xauth x11-apps xdotool imagemagick fonts-dejavu-core
                                             adwaita-icon-theme)
fi
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
((${#missing[@]})) || exit 0
echo "bootstrap: installing ${missing[*]}"
log=$(mktemp)
trap 'rm -f "$log"' EXIT
export DEBIAN_FRONTEND=noninteractive
if ! { apt-get update -q && apt-get install -y -q --no-install-recommends "${missing[@]}"; } \
    >"$log" 2>&1; then
  cat "$log" >&2
  echo "bootstrap: apt-get failed; the packages above are needed" >&2
  exit 1
fi
