#!/usr/bin/env bash
# Runs a command with DISPLAY set to a private Xvfb, which ends with it. For a Wine command the
# Wine server of its prefix is stopped first, so nothing is left holding the display.
set -u
Xvfb -displayfd 1 -screen 0 1280x1024x24 -nolisten tcp -noreset -ac >"/tmp/xvfb-display.$$" 2>/dev/null &
xvfb=$!
for _ in $(seq 100); do
  [ -s "/tmp/xvfb-display.$$" ] && break
  sleep 0.1
done
display=$(head -n1 "/tmp/xvfb-display.$$")
rm -f "/tmp/xvfb-display.$$"
if [ -z "$display" ]; then
  echo "with-xvfb.sh: Xvfb did not start" >&2
  kill "$xvfb" 2>/dev/null
  exit 1
fi
export DISPLAY=":$display"
"$@"
status=$?
if [ -n "${SURFMIX_WINEPREFIX:-}" ]; then
  WINEPREFIX="$SURFMIX_WINEPREFIX" wineserver -k 2>/dev/null
  WINEPREFIX="$SURFMIX_WINEPREFIX" wineserver -w 2>/dev/null
fi
kill "$xvfb" 2>/dev/null
wait "$xvfb" 2>/dev/null
exit $status
