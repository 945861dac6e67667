# What the scripts that run the Linux program in a real window share. Source it with a name for
# the scratch folder: it makes "$work" (removed at exit, with the program and every process in
# "pids" stopped, last started first) and gives fail, wait_for and the window look-ups.
#   source program_harness.sh <name>
work=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-$1.XXXXXX")
work=$(readlink -f "$work")
pids=()
program_pid=
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -KILL "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
  fi
  # Started last, stopped first: the simulator before JACK, JACK before X.
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill "${pids[i]}" 2>/dev/null
    wait "${pids[i]}" 2>/dev/null
  done
  rm -rf "$work"
}
trap cleanup EXIT

# Ends the test with a message and the tail of every log in "$work".
fail() {
  echo "FAIL: $*" >&2
  # What was on the screen: a dialog or message in place of the window looked for says why.
  local id
  for id in $(xdotool search --onlyvisible --name . 2>/dev/null); do
    echo "--- visible window: $(xdotool getwindowname "$id" 2>/dev/null)" >&2
  done
  for log in "$work"/*.log; do
    [ -s "$log" ] && { echo "--- $(basename "$log")" >&2; tail -n 40 "$log" >&2; }
  done
  exit 1
}

# Polls `condition...` every 100 ms for at most `seconds`.
wait_for() {
  local seconds=$1
  shift
  local end=$((SECONDS + seconds))
  while ((SECONDS <= end)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

window_with_title() { xdotool search --onlyvisible --name "$1" 2>/dev/null | head -n1; }
has_window() { [ -n "$(window_with_title "$1")" ]; }
