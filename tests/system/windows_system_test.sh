#!/usr/bin/env bash
# Runs the Windows system tests under Wine on the display with-xvfb.sh gives, in a Wine prefix
# of their own (SURFMIX_WINEPREFIX), and turns the saved screenshots (the main window, the device
# dialog) into PNG.
#   windows_system_test.sh <wine-run.sh> <windows_system_tests.exe> <screenshot.bmp>...
set -u
wine_run=$1
tests=$2
shift 2
shots=("$@")
[ -n "${DISPLAY:-}" ] || { echo "FAIL: no DISPLAY"; exit 1; }
[ -n "${SURFMIX_WINEPREFIX:-}" ] || { echo "FAIL: no SURFMIX_WINEPREFIX"; exit 1; }
# The prefix is made once; that takes a while.
if [ ! -f "$SURFMIX_WINEPREFIX/system.reg" ]; then
  "$wine_run" wineboot -i >/dev/null 2>&1 || { echo "FAIL: wineboot failed"; exit 1; }
fi
rm -f "${shots[@]}"
# Native first for winmm: the program's folder holds the test driver; nothing else has one.
WINEDLLOVERRIDES="winmm=n,b;mscoree,mshtml=" "$wine_run" "$tests"
status=$?
for shot in "${shots[@]}"; do
  if [ -f "$shot" ] && command -v convert >/dev/null; then
    convert "$shot" "${shot%.bmp}.png" && echo "screenshot: ${shot%.bmp}.png"
  fi
done
exit $status
