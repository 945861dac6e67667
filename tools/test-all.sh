#!/usr/bin/env bash
# Sets up everything and runs every test: the Linux build, the Windows build under Wine, and the
# Linux build again under AddressSanitizer and ThreadSanitizer.
set -euo pipefail
cd "$(dirname "$0")/.."
tools/install-deps.sh
source tools/test-env.sh

presets=(${SURFMIX_PRESETS:-linux windows linux-asan linux-tsan})
status=0
for preset in "${presets[@]}"; do
  echo "=== $preset ==="
  cmake --preset "$preset" >/dev/null
  cmake --build --preset "$preset" -j 2
  if ! ctest --preset "$preset"; then status=1; fi
done
exit $status
