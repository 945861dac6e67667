#!/usr/bin/env bash
# Runs a Windows benchmark under Wine on a private Xvfb display: the latency one, or the one
# named (winmm_replug_bench). It uses the console's TCP port 30000, so it takes the same lock as
# the system tests.
#   bench/windows/run.sh [build folder, default build/windows] [bench, default winmm_latency_bench]
set -eu
root=$(cd "$(dirname "$0")/../.." && pwd)
build=${1:-$root/build/windows}
bench=${2:-winmm_latency_bench}
export SURFMIX_WINEPREFIX=$build/wineprefix-system
if [ ! -f "$SURFMIX_WINEPREFIX/system.reg" ]; then
  "$root/cmake/wine-run.sh" wineboot -i >/dev/null 2>&1
fi
export WINEDLLOVERRIDES="winmm=n,b;mscoree,mshtml="
exec flock /tmp/surfmix-services.lock "$root/tests/ui/with-xvfb.sh" "$root/cmake/wine-run.sh" \
  "$build/bench/windows/$bench.exe"
