#!/usr/bin/env bash
# Runs a Windows executable under Wine with a private prefix inside the build tree.
# The prefix is found from the current directory upwards (CTest runs tests in the build tree).
set -e
dir=$PWD
while [ "$dir" != "/" ] && [ ! -f "$dir/CMakeCache.txt" ]; do dir=$(dirname "$dir"); done
[ -f "$dir/CMakeCache.txt" ] || dir=$PWD
export WINEPREFIX="${SURFMIX_WINEPREFIX:-$dir/wineprefix}"
export WINEDEBUG="${WINEDEBUG:--all}"
export WINEDLLOVERRIDES="${WINEDLLOVERRIDES:-mscoree,mshtml=}"
mkdir -p "$WINEPREFIX"
# wine64 runs 64-bit programs without a 32-bit Wine installed.
wine_bin=$(command -v wine64 || command -v wine || true)
[ -x /usr/lib/wine/wine64 ] && wine_bin=/usr/lib/wine/wine64
exec "$wine_bin" "$@"
