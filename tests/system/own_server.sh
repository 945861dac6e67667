#!/usr/bin/env bash
# A JACK server of the test's own, which the test may stop and start again under the bridge
# without touching anyone else's.
#   own_server.sh run jackd|pipewire <command...>
#     starts the server, runs the command with SURFMIX_SERVER_CTL set to the way back here,
#     stops the server after. jackd runs under a name of its own (JACK_DEFAULT_SERVER);
#     PipeWire (with wireplumber and a session bus) in a runtime folder of its own, reached
#     through PipeWire's JACK library.
#   $SURFMIX_SERVER_CTL stop|start   (from the test)
set -u
here=$(cd "$(dirname "$0")" && pwd)

jack_up() {
  for _ in $(seq 100); do
    timeout 5 jack_lsp >/dev/null 2>&1 && return 0
    sleep 0.1
  done
  return 1
}

wait_gone() {
  for _ in $(seq 50); do kill -0 "$1" 2>/dev/null || return 0; sleep 0.1; done
  kill -9 "$1" 2>/dev/null
}

server_start() {
  local kind=$1 dir=$2
  case $kind in
    jackd)
      # Real-time scheduling where allowed: a busy machine otherwise misses cycles.
      for mode in "-R -P 70" "--no-realtime"; do
        # shellcheck disable=SC2086
        jackd $mode -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >>"$dir/server.log" 2>&1 &
        echo $! >"$dir/jackd.pid"
        jack_up && return 0
        kill "$(cat "$dir/jackd.pid")" 2>/dev/null
      done
      ;;
    pipewire)
      pipewire >>"$dir/server.log" 2>&1 &
      echo $! >"$dir/pipewire.pid"
      for _ in $(seq 50); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
      wireplumber >>"$dir/wireplumber.log" 2>&1 &
      echo $! >"$dir/wireplumber.pid"
      jack_up && return 0
      ;;
  esac
  echo "the $kind server did not come up:" >&2
  tail -20 "$dir/server.log" >&2
  return 1
}

server_stop() {
  local kind=$1 dir=$2 f
  case $kind in
    jackd) set -- jackd ;;
    pipewire) set -- wireplumber pipewire ;;
  esac
  for f in "$@"; do
    [ -f "$dir/$f.pid" ] || continue
    kill "$(cat "$dir/$f.pid")" 2>/dev/null
    wait_gone "$(cat "$dir/$f.pid")"
    rm -f "$dir/$f.pid"
  done
  # The server's own socket goes with it; wait until nobody can reach it.
  for _ in $(seq 50); do timeout 2 jack_lsp >/dev/null 2>&1 || return 0; sleep 0.1; done
}

case ${1:-} in
  run)
    kind=$2
    shift 2
    dir=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-own-server.XXXXXX")
    case $kind in
      jackd)
        export JACK_DEFAULT_SERVER="surfmix-own-$$"
        # Under a PipeWire pass, PipeWire's libjack comes first on LD_LIBRARY_PATH: the bridge
        # would then talk to PipeWire, never to this server.
        LD_LIBRARY_PATH=$(printf '%s' "${LD_LIBRARY_PATH:-}" | tr ':' '\n' | grep -v '/pipewire-0.3/jack$' |
          paste -sd: -)
        export LD_LIBRARY_PATH
        ;;
      pipewire)
        jacklib=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack
        [ -e "$jacklib/libjack.so.0" ] || { echo "PipeWire's JACK library is missing" >&2; exit 1; }
        export XDG_RUNTIME_DIR=$dir
        export DBUS_SESSION_BUS_ADDRESS="unix:path=$dir/bus"
        dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
          --print-pid=1 >"$dir/dbus.pid" || exit 1
        export LD_LIBRARY_PATH="$jacklib${LD_LIBRARY_PATH:+:$LD_LIBRARY_PATH}"
        ;;
      *) echo "unknown server kind: $kind" >&2; exit 2 ;;
    esac
    export SURFMIX_SERVER_CTL="$here/own_server.sh ctl $kind $dir"
    status=1
    if server_start "$kind" "$dir"; then
      "$@"
      status=$?
    fi
    server_stop "$kind" "$dir"
    [ -f "$dir/dbus.pid" ] && kill "$(cat "$dir/dbus.pid")" 2>/dev/null
    rm -rf "$dir"
    exit $status
    ;;
  ctl)
    case $4 in
      start) server_start "$2" "$3" ;;
      stop) server_stop "$2" "$3" ;;
      *) exit 2 ;;
    esac
    ;;
  *)
    echo "usage: $0 run jackd|pipewire <command...>" >&2
    exit 2
    ;;
esac
