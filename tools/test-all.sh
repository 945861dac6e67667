#!/usr/bin/env bash
# Sets up everything and runs every test: the Linux build, the Windows build under Wine, the
# Linux build again under AddressSanitizer and ThreadSanitizer, and the fuzzers for a short time
# each (SURFMIX_FUZZ_SECONDS, default 60; 0 skips them). The Linux system tests run a second time
# under a headless PipeWire, whose JACK interface is what current desktops offer, and the ALSA
# system tests (label vm) run in the test machine of tools/vm/, on a kernel of its own with an
# emulated USB BCF2000 and no JACK server. The linux and windows presets also make their packages
# (build/linux/surfmix_*.deb, build/windows/Surfmix-*-win64.zip), and so does the arm64 cross
# build (build/linux-arm64/surfmix_*_arm64.deb), whose tests run under qemu-user. Each preset's
# time is printed after it.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
source tools/test-env.sh

presets=(${SURFMIX_PRESETS:-linux windows linux-arm64 linux-asan linux-tsan})
# The machine's cores, all of them: tests that share a server, a port or the display are kept
# apart by their labels' RUN_SERIAL and RESOURCE_LOCK, the rest run side by side.
jobs=${SURFMIX_JOBS:-$(nproc)}
status=0
# Each failed step and its failed tests, said again at the very end: a long run's log is often
# read from its tail only. A test that failed is run once more: one that passes then does not
# fail the run (a busy machine can starve a timing-bound test of its server's cycles), but it is
# named at the end as passed on a second try, its first failure's output kept above.
failures=()
second_tries=()
failed() {
  status=1
  local what=$1 dir=${2:-}
  failures+=("$what")
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  if [ -n "$dir" ] && [ -s "$log" ]; then
    while read -r line; do failures+=("    $line"); done <"$log"
  fi
}
# run_tests WHAT PRESET [ctest arguments...]: ctest, then its failed tests once more.
run_tests() {
  local what=$1 preset=$2
  shift 2
  local dir="build/$preset"
  local log="$dir/Testing/Temporary/LastTestsFailed.log"
  rm -f "$log"
  ctest --preset "$preset" -j "$jobs" "$@" --output-on-failure && return 0
  [ -s "$log" ] || { failed "$what"; return 0; }
  local first
  first=$(cat "$log")
  echo "=== $what: the failed tests once more ==="
  if ctest --preset "$preset" -j "$jobs" "$@" --rerun-failed --output-on-failure; then
    while read -r line; do second_tries+=("$what: $line"); done <<<"$first"
  else
    failed "$what" "$dir"
  fi
}
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  started=$SECONDS
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j "$jobs"
  case "$preset" in
    linux | windows | linux-arm64) cmake --build --preset "$preset" --target package ;;
  esac
  # The machine's tests run on their own below; a cross build's preset keeps its own filter.
  exclude=()
  [ "$preset" = linux ] && exclude=(-LE vm)
  run_tests "$preset" "$preset" "${exclude[@]}"
  if [ "$preset" = linux ]; then
    echo "=== linux ALSA system tests in the test machine ==="
    vm_start=$SECONDS
    run_tests "linux, in the test machine (label vm)" linux -L vm
    echo "(the test machine's part took $((SECONDS - vm_start)) s, its kernel fetched if not cached)"
    echo "=== linux system tests under PipeWire ==="
    if surfmix_start_pipewire; then
      run_tests "linux system tests under PipeWire" linux -L system
      surfmix_stop_pipewire
    else
      failed "PipeWire did not start"
    fi
  fi
  echo "=== $preset: $((SECONDS - started)) s ==="
done
fuzz_seconds=${SURFMIX_FUZZ_SECONDS:-60}
if [ "$fuzz_seconds" -gt 0 ]; then
  echo "=== fuzzers (${fuzz_seconds} s each) ==="
  if ! tools/fuzz.sh "$fuzz_seconds"; then failed "fuzzers"; fi
fi
if [ ${#second_tries[@]} -gt 0 ]; then
  echo "=== passed on a second try ==="
  printf '%s\n' "${second_tries[@]}"
fi
if [ $status -ne 0 ]; then
  echo "=== failed ==="
  printf '%s\n' "${failures[@]}"
fi
exit $status
