#!/usr/bin/env bash
# Boots the test machine (Debian's kernel under qemu's TCG, this host's root read-only over 9p)
# and runs one command inside; its output comes here as it is written, and its exit code is
# this script's. A guest that does not finish in time is killed.
#
#   tools/vm/run.sh [options] [--] COMMAND [ARG...]
#     --share DIR      DIR is read-write in the guest at the same path (repeatable); the rest of
#                      the host's root is read-only there, and /tmp, /run and /root are empty
#                      tmpfs; the checkout itself stays visible (read-only) wherever it lies,
#                      under those too. Its path, like a shared one, may hold no blank or comma.
#     --cwd DIR        where the command starts (default: the current folder)
#     --env NAME=VAL   set for the command (repeatable); PATH, HOME=/root, TMPDIR=/tmp are set,
#                      and every SURFMIX_* variable of this environment is passed on
#     --timeout SEC    kill the guest after SEC seconds (default 600); exit code 124 then
#     --cpus N         virtual CPUs (default 2); --memory MB (default 2048)
#
# Exit codes: the command's; 124 when the guest timed out; 125 when it did not boot or could
# not report. The guest's kernel and init messages stay in the run folder named on failure.
# The kernel comes from tools/vm/prepare.sh (run here when its cache is not ready).
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
shares=() envs=() cwd=$PWD timeout=600 cpus=2 memory=2048
while [ $# -gt 0 ]; do
  case "$1" in
    --share) shares+=("$(realpath "$2")"); shift 2 ;;
    --cwd) cwd=$2; shift 2 ;;
    --env) envs+=("$2"); shift 2 ;;
    --timeout) timeout=$2; shift 2 ;;
    --cpus) cpus=$2; shift 2 ;;
    --memory) memory=$2; shift 2 ;;
    --) shift; break ;;
    -*) echo "run.sh: unknown option $1" >&2; exit 2 ;;
    *) break ;;
  esac
done
[ $# -gt 0 ] || { echo "usage: tools/vm/run.sh [--share DIR]... [--cwd DIR] [--env N=V]... [--timeout SEC] [--] COMMAND [ARG...]" >&2; exit 2; }
repo=$(cd "$here/../.." && pwd)
# Both reach the guest on the kernel's command line, which splits at blanks.
for dir in "${shares[@]}"; do
  case "$dir" in *[,\ ]*) echo "run.sh: a shared path may hold no comma or blank: $dir" >&2; exit 2 ;; esac
done
case "$repo" in
  *[,\ ]*) echo "run.sh: the checkout's path may hold no comma or blank: $repo" >&2; exit 2 ;;
esac

cache=$("$here/prepare.sh")
kernel=$cache/kernel
run=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-vm.XXXXXX")
{
  printf 'cd %q || exit 125\n' "$cwd"
  while IFS= read -r name; do
    printf 'export %q\n' "$name=${!name}"
  done < <(compgen -e | grep '^SURFMIX_' || true)
  for e in "${envs[@]}"; do printf 'export %q\n' "$e"; done
  printf 'exec'
  printf ' %q' "$@"
  printf '\n'
} >"$run/command"

fsdevs=(
  -fsdev "local,id=root,path=/,security_model=none,readonly=on,multidevs=remap"
  -device virtio-9p-pci,fsdev=root,mount_tag=root
  -fsdev "local,id=ctl,path=$run,security_model=none"
  -device virtio-9p-pci,fsdev=ctl,mount_tag=ctl
)
for i in "${!shares[@]}"; do
  fsdevs+=(-fsdev "local,id=share$i,path=${shares[i]},security_model=none,multidevs=remap"
           -device "virtio-9p-pci,fsdev=share$i,mount_tag=share$i")
done
share_list=$(IFS=,; echo "${shares[*]}")

: >"$run/output"
timeout --kill-after=5 "$timeout" qemu-system-x86_64 \
  -accel tcg -cpu max -smp "$cpus" -m "$memory" \
  -nodefaults -no-reboot -display none -nic none \
  -serial "file:$run/console.log" \
  -kernel "$kernel/vmlinuz" -initrd "$kernel/initrd.gz" \
  -append "console=ttyS0 quiet loglevel=3 panic=-1 surfmix.modules=$kernel/modules surfmix.stage2=$here/guest-stage2.sh surfmix.repo=$repo surfmix.shares=$share_list" \
  "${fsdevs[@]}" &
qemu=$!
tail -n +1 -f --pid=$qemu "$run/output" &
tailer=$!
set +e
wait $qemu
qemu_rc=$?
wait $tailer
set -e

if [ -f "$run/rc" ]; then
  rc=$(cat "$run/rc")
  rm -rf "$run"
  exit "$rc"
fi
if [ $qemu_rc = 124 ] || [ $qemu_rc = 137 ]; then
  echo "run.sh: the guest did not finish within $timeout s and was killed; its console: $run/console.log" >&2
  rc=124
else
  echo "run.sh: the guest ended without a result (qemu exit $qemu_rc); its console: $run/console.log" >&2
  rc=125
fi
tail -n 30 "$run/console.log" >&2 || true
exit $rc
