#!/usr/bin/env bash
# The Windows program under Wine, started in an empty directory where Wine has no MIDI device:
# the new settings file and its message, both surface finder messages, the device dialog with
# disabled lists, Cancel, the error and the fatal message, then exit code 1 (a failed start).
#   windows_window_test.sh <wine-run.sh> <Surfmix.exe>
# Needs DISPLAY (with-xvfb.sh gives it one) and SURFMIX_WINEPREFIX, a prefix of its own.
set -u
wine_run=$1
exe=$2
dialog_title='Select MIDI Devices for Control Surface (IE. BCF-2000)'

work=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-wine-window.XXXXXX")
program_pid=
cleanup() {
  if [ -n "$program_pid" ] && kill -0 "$program_pid" 2>/dev/null; then
    kill -KILL "$program_pid" 2>/dev/null
    wait "$program_pid" 2>/dev/null
  fi
  rm -rf "$work"
}
trap cleanup EXIT

fail() {
  echo "FAIL: $*" >&2
  echo "windows on screen: $(visible_titles | tr '\n' '|')" >&2
  exit 1
}

[ -n "${DISPLAY:-}" ] || fail "no DISPLAY"
[ -n "${SURFMIX_WINEPREFIX:-}" ] || fail "no SURFMIX_WINEPREFIX"
command -v xdotool >/dev/null || fail "xdotool is not installed"

visible_windows() { xdotool search --onlyvisible --name '.' 2>/dev/null; }
visible_titles() {
  local w
  for w in $(visible_windows); do xdotool getwindowname "$w" 2>/dev/null; done
}

# The id of the visible window titled exactly `title`, waiting at most `seconds`; fails when
# another titled window shows up instead.
await_window() {
  local title=$1 seconds=$2 w name end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    for w in $(visible_windows); do
      name=$(xdotool getwindowname "$w" 2>/dev/null) || continue
      [ "$name" = "$title" ] && { echo "$w"; return 0; }
      [ -n "$name" ] && fail "window '$name' appeared while waiting for '$title'"
    done
    kill -0 "$program_pid" 2>/dev/null || fail "the program ended while waiting for '$title'"
    sleep 0.2
  done
  fail "no window '$title' within $seconds s"
}

window_gone() { ! xdotool getwindowname "$1" >/dev/null 2>&1 || ! visible_windows | grep -qx "$1"; }

await_gone() {
  local w=$1 seconds=$2 end=$((SECONDS + $2))
  while ((SECONDS <= end)); do
    window_gone "$w" && return 0
    sleep 0.2
  done
  return 1
}

# Presses the default button of a message box with the keyboard, as often as it takes.
answer_box() {
  local title=$1 seconds=$2 w
  w=$(await_window "$title" "$seconds") || exit 1
  for _ in 1 2 3 4 5; do
    xdotool windowfocus --sync "$w" 2>/dev/null
    xdotool key --window "$w" Return 2>/dev/null
    await_gone "$w" 3 && { echo "answered '$title'"; return 0; }
  done
  fail "message box '$title' did not close on Return"
}

# The prefix is made once; that takes a while.
if [ ! -f "$SURFMIX_WINEPREFIX/system.reg" ]; then
  "$wine_run" wineboot -i >/dev/null 2>&1 || fail "wineboot failed"
fi

mkdir "$work/run"
cd "$work/run" || fail "no working directory"
"$wine_run" "$exe" >"$work/program.log" 2>&1 &
program_pid=$!

answer_box 'Surfmix' 120
ini=Surfmix.ini
[ -f "$ini" ] || fail "no $ini after the new-settings message"
[ "$(head -n 1 "$ini")" = $'[Surfmix]\r' ] || fail "$ini does not begin with [Surfmix] CR LF"
lines=$(wc -l <"$ini")
crlf=$(grep -c $'\r$' "$ini")
# wc counts line feeds, so 46 and 46 also means the last line ends in CR LF.
if [ "$lines" -ne 46 ] || [ "$crlf" -ne 46 ]; then
  fail "$ini has $lines lines, $crlf of them ending in CR LF; expected 46 and 46"
fi

answer_box 'I Aint Avin it!' 30 # no output device
answer_box 'I Aint Avin it!' 30 # no input device

dialog=$(await_window "$dialog_title" 30) || exit 1
eval "$(xdotool getwindowgeometry --shell "$dialog")" # X, Y: the client area (no frame here)
# Both lists are disabled: clicks on them select nothing, so OK stays disabled and the dialog
# stays open.
xdotool mousemove $((X + 100)) $((Y + 40)) click 1 sleep 0.3 \
  mousemove $((X + 300)) $((Y + 40)) click 1 sleep 0.3 \
  mousemove $((X + 100)) $((Y + 252)) click 1
sleep 1.5
window_gone "$dialog" && fail "the dialog closed on OK although no device could be chosen"
others=$(visible_titles | grep -v '^$' | grep -vxF "$dialog_title")
[ -z "$others" ] || fail "window '$others' appeared after OK"
# "&Cancel" at client (205, 240, 190, 24).
for _ in 1 2 3; do
  xdotool mousemove $((X + 300)) $((Y + 252)) click 1
  await_gone "$dialog" 3 && break
done
window_gone "$dialog" || fail "Cancel did not close the dialog"
echo "cancelled the device dialog"

answer_box 'Duh - Error!' 30
answer_box "Now where's my hammer?" 30

end=$((SECONDS + 30))
while kill -0 "$program_pid" 2>/dev/null && ((SECONDS <= end)); do sleep 0.2; done
kill -0 "$program_pid" 2>/dev/null && fail "the program did not end after the fatal message"
wait "$program_pid"
code=$?
program_pid=
[ "$code" -eq 1 ] || fail "exit code $code, expected 1"
echo "PASS: exit code 1, $ini with 46 CR LF lines"
