#!/usr/bin/env bash
# Starts what the tests need when it is not already there: an X display (Xvfb) and a JACK
# server with the dummy backend. Source it: it exports DISPLAY and registers a clean-up on exit.
surfmix_started_pids=()

surfmix_stop_services() {
  for pid in "${surfmix_started_pids[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
}
trap surfmix_stop_services EXIT

if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  export DISPLAY=:99
  if ! xdpyinfo >/dev/null 2>&1; then
    Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp >/dev/null 2>&1 &
    surfmix_started_pids+=($!)
    for _ in $(seq 50); do xdpyinfo >/dev/null 2>&1 && break; sleep 0.1; done
  fi
fi

# Real-time scheduling where allowed: on a busy two-core machine a server without it misses
# cycles, and every missed cycle drops that cycle's MIDI.
surfmix_start_jack() {
  jackd "$@" -d dummy -r 48000 -p 256 >/dev/null 2>&1 &
  local pid=$!
  for _ in $(seq 50); do
    jack_lsp >/dev/null 2>&1 && { surfmix_started_pids+=($pid); return 0; }
    kill -0 $pid 2>/dev/null || return 1
    sleep 0.1
  done
  kill $pid 2>/dev/null
  return 1
}
if ! jack_lsp >/dev/null 2>&1; then
  surfmix_start_jack -R -P 70 || surfmix_start_jack --no-realtime || true
fi
