#!/usr/bin/env bash
# Inside the test machine of tools/vm: the USB BCF2000 gadget seen through the two bridges that
# give ALSA devices JACK names, a2jmidid on a JACK dummy server and PipeWire's own bridge (with
# wireplumber), and the JACK layer's test of its surface choice run against each.
#   tools/vm/run.sh --share <build dir> -- tests/drivers/vm_bridged_names.sh <midi_jack_tests>
set -u
tests=$1
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/vm/bcf2000-gadget.sh" setup || exit 1
filter=--gtest_filter=JackBridge.TheRealSurfaceIsFoundOnItsFirstPortUnderItsBridgesNames:JackBridge.TheConsoleInterfaceIsPacedUnderItsBridgesNamesAndTheVirtualCardIsNot
status=0
pids=()
cleanup() { for p in "${pids[@]}"; do kill "$p" 2>/dev/null; done; }
trap cleanup EXIT
# until SECONDS PATTERN: waits until jack_lsp lists a port matching PATTERN.
until_listed() {
  local end=$((SECONDS + $1))
  until jack_lsp 2>/dev/null | grep -q "$2"; do
    [ $SECONDS -lt $end ] || { echo "FAIL: no port like '$2'"; jack_lsp; return 1; }
    sleep 0.3
  done
}

echo "=== a2jmidid on jackd ==="
jackd --no-realtime -d dummy -r 48000 -p 256 >/tmp/jackd.log 2>&1 &
pids+=($!)
until_listed 60 '^system:' || cat /tmp/jackd.log
a2jmidid -e >/tmp/a2j.log 2>&1 &
pids+=($!)
if until_listed 60 '^a2j:BCF2000'; then
  SURFMIX_BRIDGE=a2j "$tests" "$filter" || status=1
else
  cat /tmp/a2j.log
  status=1
fi

echo "=== PipeWire's bridge ==="
# wireplumber watches logind's folders; a machine without systemd has none.
mkdir -p /run/systemd/seats /run/systemd/sessions /run/systemd/users /run/systemd/machines
export XDG_RUNTIME_DIR=/tmp/pipewire-run
mkdir -p "$XDG_RUNTIME_DIR"
export DBUS_SESSION_BUS_ADDRESS="unix:path=$XDG_RUNTIME_DIR/bus"
dbus-daemon --session --fork --nopidfile --address="$DBUS_SESSION_BUS_ADDRESS" \
  --print-pid=1 >"$XDG_RUNTIME_DIR/dbus.pid" && pids+=("$(cat "$XDG_RUNTIME_DIR/dbus.pid")")
pipewire >/tmp/pipewire.log 2>&1 &
pids+=($!)
for _ in $(seq 100); do [ -S "$XDG_RUNTIME_DIR/pipewire-0" ] && break; sleep 0.1; done
wireplumber >/tmp/wireplumber.log 2>&1 &
pids+=($!)
export LD_LIBRARY_PATH=/usr/lib/x86_64-linux-gnu/pipewire-0.3/jack
if until_listed 60 '^Midi-Bridge:.*BCF2000 MIDI 1'; then
  SURFMIX_BRIDGE=Midi-Bridge "$tests" "$filter" || status=1
else
  cat /tmp/pipewire.log /tmp/wireplumber.log
  status=1
fi
exit $status
