#!/usr/bin/env bash
# Builds the libFuzzer targets (clang, AddressSanitizer and UndefinedBehaviorSanitizer), replays
# their committed corpora, then runs each fuzzer for a bounded time on a copy of its corpus, as
# many at a time as the machine has cores (SURFMIX_JOBS), at least one. A finding is written to
# build/linux-fuzz/runs/<target>/findings/ and fails the run.
#   tools/fuzz.sh [seconds per target, default 60]
set -euo pipefail
cd "$(dirname "$0")/.."
seconds=${1:-60}
targets=(midi_in_fuzz console_output_fuzz settings_fuzz message_split_fuzz)

cmake --preset linux-fuzz >/dev/null
jobs=${SURFMIX_JOBS:-$(nproc)}
[ "$jobs" -ge 1 ] 2>/dev/null || jobs=1
cmake --build --preset linux-fuzz -j "$jobs"
ctest --preset linux-fuzz

runs=build/linux-fuzz/runs
run_one() {
  local t=$1 dir=$runs/$1
  rm -rf "$dir"
  mkdir -p "$dir/corpus" "$dir/findings"
  cp tests/fuzz/corpus/"$t"/* "$dir/corpus/"
  # -timeout: an input that takes this long counts as a hang; the run then fails.
  build/linux-fuzz/tests/fuzz/"$t" -max_total_time="$seconds" -timeout=10 -print_final_stats=1 \
    -artifact_prefix="$dir/findings/" "$dir/corpus" >"$dir/log" 2>&1
}

status=0
pending=("${targets[@]}")
while [ ${#pending[@]} -gt 0 ]; do
  batch=("${pending[@]:0:jobs}")
  pending=("${pending[@]:jobs}")
  pids=()
  for t in "${batch[@]}"; do
    run_one "$t" &
    pids+=($!)
  done
  for i in "${!batch[@]}"; do
    t=${batch[$i]}
    if wait "${pids[$i]}"; then
      execs=$(sed -n 's/^stat::number_of_executed_units: *//p' "$runs/$t/log")
      echo "$t: ${seconds} s, ${execs:-?} inputs, no finding"
    else
      echo "$t: FINDING (see $runs/$t/findings/)"
      grep -E "invariant broken|ERROR|runtime error|SUMMARY" "$runs/$t/log" | head -20
      status=1
    fi
  done
done
exit $status
