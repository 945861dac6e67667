#!/usr/bin/env bash
# Starts what the tests need when it is not already there: an X display (Xvfb) and a JACK
# server with the dummy backend. Source it: it exports DISPLAY and registers a clean-up on exit.
# surfmix_start_pipewire / surfmix_stop_pipewire run a headless PipeWire for a second pass of the
# Linux system tests.
surfmix_started_pids=()

surfmix_stop_services() {
  surfmix_stop_pipewire
  for pid in "${surfmix_started_pids[@]:-}"; do
    [ -n "$pid" ] && kill "$pid" 2>/dev/null || true
  done
}
trap surfmix_stop_services EXIT

# -noreset, here and wherever the tests start an X server: one that resets as its last client
# leaves refuses connections for a moment, and a program started then finds no display (seen:
# the window test's program running without a window on a busy machine).
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  export DISPLAY=:99
  if ! xdpyinfo >/dev/null 2>&1; then
    Xvfb :99 -screen 0 1280x1024x24 -nolisten tcp -noreset >/dev/null 2>&1 &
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

# A headless PipeWire (with wireplumber) in a private session bus and runtime folder, so that it
# meets no desktop's and no other run's. Programs started after it reach its JACK interface
# through PipeWire's libjack, put first on LD_LIBRARY_PATH; jackd, if it runs, is left alone.
# Nothing is tuned: the programs run at the latency they ask for themselves.
surfmix_pipewire_pids=()
surfmix_pipewire_saved=()
surfmix_start_pipewire() {
  local jacklib=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack
  [ -e "$jacklib/libjack.so.0" ] || { echo "PipeWire's JACK library is missing" >&2; return 1; }
  surfmix_pipewire_saved=("${XDG_RUNTIME_DIR-}" "${DBUS_SESSION_BUS_ADDRESS-}" "${LD_LIBRARY_PATH-}")
  surfmix_pipewire_dir=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-pipewire.XXXXXX")
  export XDG_RUNTIME_DIR=$surfmix_pipewire_dir
  export DBUS_SESSION_BUS_ADDRESS="unix:path=$surfmix_pipewire_dir/bus"
  dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
    --print-pid=1 >"$surfmix_pipewire_dir/dbus.pid" || { surfmix_stop_pipewire; return 1; }
  surfmix_pipewire_pids+=("$(cat "$surfmix_pipewire_dir/dbus.pid")")
  pipewire >"$surfmix_pipewire_dir/pipewire.log" 2>&1 &
  surfmix_pipewire_pids+=($!)
  for _ in $(seq 50); do [ -S "$surfmix_pipewire_dir/pipewire-0" ] && break; sleep 0.1; done
  wireplumber >"$surfmix_pipewire_dir/wireplumber.log" 2>&1 &
  surfmix_pipewire_pids+=($!)
  export LD_LIBRARY_PATH="$jacklib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
  for _ in $(seq 50); do
    jack_lsp >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  echo "PipeWire did not come up:" >&2
  cat "$surfmix_pipewire_dir"/*.log >&2
  surfmix_stop_pipewire
  return 1
}

surfmix_stop_pipewire() {
  [ ${#surfmix_pipewire_saved[@]} -gt 0 ] || return 0
  local pid
  # Last started first: wireplumber, PipeWire, the bus.
  for ((i = ${#surfmix_pipewire_pids[@]} - 1; i >= 0; i--)); do
    pid=${surfmix_pipewire_pids[i]}
    kill "$pid" 2>/dev/null || true
    for _ in $(seq 30); do kill -0 "$pid" 2>/dev/null || break; sleep 0.1; done
  done
  surfmix_pipewire_pids=()
  rm -rf "$surfmix_pipewire_dir"
  local names=(XDG_RUNTIME_DIR DBUS_SESSION_BUS_ADDRESS LD_LIBRARY_PATH)
  for i in 0 1 2; do
    if [ -n "${surfmix_pipewire_saved[i]}" ]; then
      export "${names[i]}=${surfmix_pipewire_saved[i]}"
    else
      unset "${names[i]}"
    fi
  done
  surfmix_pipewire_saved=()
}
