#!/usr/bin/env bash
# Inside the test machine of tools/vm (a real kernel, the ALSA sequencer, no JACK, no display):
# the program started as a service starts it, before its surface is plugged in and before the
# console answers. It must wait, open the surface once it is plugged (a USB BCF2000 gadget), link
# to the console that appears later, bridge a fader move each way, take the surface back after
# a re-plug, and end with 0 on SIGTERM.
#   tools/vm/run.sh --share <build dir> -- tests/system/vm_headless_test.sh \
#       <surfmix> <surfmix-sim> <bcf2000-gadget.sh>
set -u
program=$1
sim=$2
gadget=$3
work=$(mktemp -d)
pids=()
fail() {
  echo "FAIL: $*"
  echo "--- program:"; cat "$work/bridge.log" 2>/dev/null
  echo "--- simulator:"; cat "$work/sim.log" 2>/dev/null
  for p in "${pids[@]}"; do kill -KILL "$p" 2>/dev/null; done
  exit 1
}
wait_for() {  # SECONDS COMMAND...
  local end=$((SECONDS + $1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.2
  done
}
said() { grep -qF "$1" "$work/bridge.log"; }

"$gadget" setup >/dev/null || fail "the machine's MIDI devices could not be set up"
"$gadget" unplug >/dev/null || fail "the surface could not be unplugged"
printf '[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\nMSC_IN_DEV = Virtual Raw MIDI 0-0\r\nMSC_OUT_DEV = Virtual Raw MIDI 0-0\r\nFIX_0 = 1\r\n' \
  >"$work/Surfmix.ini"

(cd "$work" && exec env -u DISPLAY -u WAYLAND_DISPLAY JACK_NO_START_SERVER=1 "$program") \
  >"$work/bridge.log" 2>&1 &
bridge=$!
pids+=("$bridge")
wait_for 120 said 'surface out: waiting for a device named BCF2000' || fail "no word of the missing surface"
said 'running without a window' || fail "no word of the run without a window"
wait_for 60 said 'console link: retrying' || fail "the console is not retried"

# The surface plugged in.
"$gadget" plug >/dev/null || fail "the surface could not be plugged in"
wait_for 60 said 'MIDI: surface out found (BCF2000' || fail "the plugged surface was not opened"
wait_for 30 said 'MIDI: surface in found (BCF2000' || fail "the surface's input was not opened"

# The console comes: its command line, and the far side of its MIDI interface.
cat >"$work/script" <<'EOF'
expect command Exec 30 At + 0 90000
expect fixed 1 on
wait 1500
fader 2 8192
expect msc 1.3 8192 10000
wait 1500
exec 1.5 12000
expect motor 4 12000 10000
print roads-done
EOF
"$sim" --script "$work/script" --stay --surface-raw "$("$gadget" surface)" \
  --console-raw "$("$gadget" console)" >"$work/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for 240 grep -q 'roads-done' "$work/sim.log" || fail "the moves did not finish"
grep -q ' 0 failed' "$work/sim.log" || fail "a move did not arrive"
kill -TERM "$sim_pid"; wait "$sim_pid" 2>/dev/null

# Unplugged and back: closed, then opened again.
"$gadget" unplug >/dev/null
wait_for 60 said 'MIDI: surface out lost' || fail "the unplugged surface was not closed"
"$gadget" plug >/dev/null
wait_for 60 said 'MIDI: surface out back (BCF2000' || fail "the surface was not opened again"

kill -TERM "$bridge"
wait_for 30 bash -c "! kill -0 $bridge 2>/dev/null || [ \"\$(ps -o stat= -p $bridge)\" = Z ]" ||
  fail "the program did not end within 30 s of SIGTERM"
wait "$bridge"
code=$?
[ "$code" -eq 0 ] || fail "exit code $code after SIGTERM"
echo "--- program:"; cat "$work/bridge.log"
echo "PASS: without a display on the ALSA sequencer: waited, bridged, re-plugged, exit 0"
