#!/usr/bin/env bash
# The README's test command where CI-like runners run it: a fresh Debian 12 booted with its own
# systemd (systemd-nspawn -b, a PID namespace and a network of its own), /tmp on tmpfs, the
# command run as a system service (ci-runner.service). The checkout is cloned into the root
# with the shared folder beside it, as CI has it.
#
#   scripts/container-check.sh   (as root; the log is kept in /var/tmp/tey-container.log)
set -uo pipefail
cd "$(dirname "$0")/.."
for tool in systemd-nspawn debootstrap git; do
  command -v $tool >/dev/null || { echo "skip: $tool is missing"; exit 77; }
done
((EUID == 0)) || { echo "skip: needs root"; exit 77; }
work=$(mktemp -d /var/tmp/tey-container.XXXXXX)
machine=teyct$$
cleanup() {
  kill "${boot:-}" 2>/dev/null  # nspawn asks the container's systemd to power off
  wait "${boot:-}" 2>/dev/null
  rm -rf "$work"
}
trap cleanup EXIT
root=$work/root
echo "container-check: a fresh Debian 12 root in $root"
debootstrap --variant=minbase --include=systemd,systemd-sysv,dbus,ca-certificates,git,sudo \
  bookworm "$root" http://deb.debian.org/debian >"$work/debootstrap.log" 2>&1 ||
  { tail -5 "$work/debootstrap.log"; echo "skip: no Debian root to be had"; exit 77; }
mkdir -p "$root/work"
git clone -q "$PWD" "$root/work/main"
[[ -d ../shared ]] && cp -a ../shared "$root/work/shared"
# The packages come while the root still has the host's network; the boot has none of its own.
cp /etc/resolv.conf "$root/etc/resolv.conf"
chroot "$root" bash /work/main/scripts/bootstrap.sh >"$work/bootstrap.log" 2>&1 ||
  { tail -20 "$work/bootstrap.log"; echo "container-check: the bootstrap failed"; exit 1; }
# /tmp on tmpfs, as Debian 13 and Fedora have it.
cp "$root/usr/share/systemd/tmp.mount" "$root/etc/systemd/system/tmp.mount"
mkdir -p "$root/etc/systemd/system/local-fs.target.wants"
ln -sf ../tmp.mount "$root/etc/systemd/system/local-fs.target.wants/tmp.mount"
# No registration with machined: this machine need not run systemd itself. The container may
# load eBPF programs (nspawn refuses bpf() by default), so the kernel path runs in its PID
# namespace too; TEY_CONTAINER_BPF=0 leaves that out and the kernel-only cases skip.
bpf_filter=()
[[ ${TEY_CONTAINER_BPF:-1} == 1 ]] && bpf_filter=(--system-call-filter="bpf perf_event_open")
systemd-nspawn -q -b -D "$root" -M "$machine" --register=no --keep-unit --private-network \
  --console=passive --capability=CAP_NET_ADMIN,CAP_BPF,CAP_PERFMON,CAP_SYS_RESOURCE \
  ${bpf_filter[@]+"${bpf_filter[@]}"} \
  >"$work/boot.log" 2>&1 &
boot=$!
# Commands enter the container's namespaces and ask its systemd to run them.
leader=
for _ in $(seq 100); do
  leader=$(pgrep -P "$boot" -x systemd) && break
  sleep 0.2
done
[ -n "$leader" ] || { cat "$work/boot.log"; echo "container-check: the container did not boot"; exit 1; }
box() { nsenter -t "$leader" -a systemd-run --wait -q --pipe "$@"; }
for _ in $(seq 120); do box true 2>/dev/null && break; sleep 0.5; done
echo "container-check: booted, $(box systemctl is-system-running --wait); /tmp is $(box findmnt -n -o FSTYPE /tmp)"
echo "container-check: running the README's test command as ci-runner.service"
box --unit ci-runner.service -p WorkingDirectory=/work/main /bin/bash scripts/test-all.sh 2>&1 |
  tee /var/tmp/tey-container.log
status=${PIPESTATUS[0]}
echo "container-check: exit $status"
exit "$status"
