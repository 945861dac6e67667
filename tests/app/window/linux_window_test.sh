#!/usr/bin/env bash
# The Linux program in real windows against the simulator.
#   linux_window_test.sh run <surfmix> <surfmix-sim> <screenshot.png>
#     comes up linked to the simulated console, ticks checkbox "4" with the mouse, the console
#     gets the fix command, a screenshot is saved, SIGTERM ends the program with code 0.
#   linux_window_test.sh startup-signal <surfmix>
#     no simulator, so start-up stops at a device message or dialog; SIGTERM there must still
#     end the program with code 0 and without a main window.
# Uses DISPLAY when it works, else a private Xvfb; a JACK server of the JACK_DEFAULT_SERVER name
# is started when none answers. Only what was started here is stopped.
set -u
mode=$1
program=$2
main_title='911 = Doveze Vuz'

source "$(dirname "$0")/program_harness.sh" window

# Exit code of a child, or fails when it has not ended within `seconds`.
wait_exit() {
  local pid=$1 seconds=$2
  wait_for "$seconds" bash -c "! kill -0 $pid 2>/dev/null || [ \"\$(ps -o stat= -p $pid)\" = Z ]" ||
    return 124
  wait "$pid"
}

# SIGTERM to the program, which must end with code 0 within 15 s; $1 says when, for the
# messages.
terminate_program() {
  kill -TERM "$program_pid"
  wait_exit "$program_pid" 15
  local code=$?
  program_pid=
  [ "$code" -eq 124 ] && fail "the program did not end within 15 s of SIGTERM$1"
  [ "$code" -eq 0 ] || fail "exit code $code after SIGTERM$1, expected 0"
}

command -v xdotool >/dev/null || fail "xdotool is not installed"

# --- X display
if [ -z "${DISPLAY:-}" ] || ! xdotool getdisplaygeometry >/dev/null 2>&1; then
  command -v Xvfb >/dev/null || fail "Xvfb is not installed"
  Xvfb -displayfd 3 -screen 0 1280x1024x24 -nolisten tcp -noreset -ac 3>"$work/display" 2>/dev/null &
  pids+=($!)
  wait_for 10 test -s "$work/display" || fail "Xvfb did not start"
  DISPLAY=":$(head -n1 "$work/display")"
  export DISPLAY
fi

# --- JACK: the MIDI devices of the program and the simulator
if ! jack_lsp >/dev/null 2>&1; then
  jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  pids+=($!)
  wait_for 10 jack_lsp >/dev/null 2>&1 || fail "the JACK server did not start"
fi

# The program reads its settings from the directory it runs in.
mkdir "$work/run"
cd "$work/run" || fail "no working directory"

if [ "$mode" = startup-signal ]; then
  "$program" >"$work/program.log" 2>&1 &
  program_pid=$!
  # Whichever comes first: a finder message (no MIDI device) or the surface device dialog.
  first='^(Surfmix|I Aint Avin it!|Select MIDI Devices for Control Surface \(IE\. BCF-2000\))$'
  wait_for 20 has_window "$first" || fail "no start-up window appeared"
  # The new-settings message is answered by the signal as well.
  terminate_program " during start-up"
  has_window "^$main_title\$" && fail "the main window appeared"
  echo "PASS: SIGTERM during start-up ended the program with code 0"
  exit 0
fi

[ "$mode" = run ] || fail "unknown mode $mode"
sim=$3
screenshot=$4

# --- the simulator, reading commands from a FIFO held open for it
mkfifo "$work/sim.fifo"
exec 7<>"$work/sim.fifo"
# The port may still be held by a test of another run; it is tried again for a minute.
sim_pid=
for _ in $(seq 30); do
  "$sim" <"$work/sim.fifo" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  wait_for 15 grep -q '^surfmix-sim: ' "$work/sim.log"
  grep -q '^surfmix-sim: surface' "$work/sim.log" && break
  wait "$sim_pid" 2>/dev/null
  sim_pid=
  sleep 2
done
[ -n "$sim_pid" ] || fail "the simulator did not start (TCP port 30000 or the JACK names in use?)"
pids+=("$sim_pid")

# The default settings fit the simulator's defaults.
printf '%s\r\n' '[Surfmix]' 'IP_Address = 127.0.0.1' 'User = Administrator' 'Password = tepid' \
  'MSC_IN_DEV = In From MIDI Yoke:  2' 'MSC_OUT_DEV = Out To MIDI Yoke:  1' >Surfmix.ini

"$program" >"$work/program.log" 2>&1 &
program_pid=$!
wait_for 30 has_window "^$main_title\$" || fail "the main window did not appear"
window=$(window_with_title "^$main_title\$")
# The console set-up ends with the executor requests; after them the console is idle.
wait_for 15 grep -qF 'console <- Exec 30 At + 0' "$work/sim.log" ||
  fail "the console was not set up through the link"

# Checkbox "4" is control 3 at client (140, 120, 40, 20); its box sits at the left end.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 148)) $((Y + 130)) click 1
wait_for 10 grep -q 'console <- Fix On Executor 1\.1\.4 ; $' "$work/sim.log" ||
  fail "the console did not receive 'Fix On Executor 1.1.4 ; '"

mkdir -p "$(dirname "$screenshot")"
sleep 0.3 # let the ticked box be drawn
import -window root "$screenshot" 2>"$work/import.log" || fail "no screenshot"

terminate_program ""
echo quit >&7
wait_exit "$sim_pid" 10
echo "PASS: fix command received, screenshot $screenshot, exit code 0"
