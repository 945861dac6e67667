#!/usr/bin/env bash
# Starts (start) or stops (stop) a JACK dummy server for the JACK tests. A server that already
# runs under the name is used as it is and left running; only a server started here is stopped.
# Usage: jack_server.sh start|stop <pid file>   (server name from JACK_DEFAULT_SERVER)
set -u
action=$1
pidfile=$2
server=${JACK_DEFAULT_SERVER:-default}

running() { timeout 5 jack_lsp >/dev/null 2>&1; }

case $action in
  start)
    if running; then exit 0; fi
    rm -f "$pidfile"
    # Real-time scheduling where allowed: a server that misses cycles on a busy machine drops
    # that cycle's MIDI, which the tests would see as lost moves.
    for mode in "-R -P 70" "--no-realtime"; do
      # shellcheck disable=SC2086
      jackd $mode -n "$server" -d dummy -r 48000 -p 256 >"$pidfile.log" 2>&1 &
      echo $! >"$pidfile"
      for _ in $(seq 1 100); do
        if running; then exit 0; fi
        kill -0 "$(cat "$pidfile")" 2>/dev/null || break
        sleep 0.1
      done
      kill "$(cat "$pidfile")" 2>/dev/null
    done
    echo "jackd did not come up:" >&2
    cat "$pidfile.log" >&2
    exit 1
    ;;
  stop)
    [ -f "$pidfile" ] || exit 0
    pid=$(cat "$pidfile")
    kill "$pid" 2>/dev/null
    for _ in $(seq 1 50); do
      kill -0 "$pid" 2>/dev/null || break
      sleep 0.1
    done
    rm -f "$pidfile"
    exit 0
    ;;
esac
echo "usage: $0 start|stop <pid file>" >&2
exit 2
