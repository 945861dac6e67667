#!/usr/bin/env bash
# Sets up and runs the bridge: the README's first command.
#
#   tools/run.sh            (as root, or as a user who may use sudo to install packages)
#   tools/run.sh --msc-over-ethernet
#                           the demo with the console's MSC over the network (UDP 6004 and 6005)
#                           instead of its MIDI ports
#
# It installs what is missing (the only step that needs root: as a normal user through sudo),
# builds the Linux program as the owner of this checkout (so no root-owned file is left in it),
# then chooses:
# - a real surface is connected (an ALSA sequencer port of a USB device named "BCF2000...", or a
#   physical JACK port of one), or Surfmix.ini in the current folder names a console that answers
#   on port 30000: the bridge starts in the current folder, where it keeps Surfmix.ini;
# - otherwise a demo: a JACK server of its own (its own name, started and stopped here), the
#   surface-and-console simulator on it, the bridge in its window (under a virtual display of its
#   own with a screenshot when there is no display), a short scripted show, and what the simulator
#   saw. A JACK client that merely calls itself "BCF2000" (another simulator) is no surface.
set -euo pipefail
msc_over_ethernet=
case "${1:-}" in
  --msc-over-ethernet) msc_over_ethernet=1 ;;
  "") ;;
  *) echo "usage: $0 [--msc-over-ethernet]" >&2; exit 2 ;;
esac
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"

# --- packages: as root directly; as a normal user through sudo, for that step only
if [ "$(id -u)" -eq 0 ]; then
  tools/install-deps.sh
elif ! tools/install-deps.sh; then
  if command -v sudo >/dev/null && sudo -v; then
    sudo "$root/tools/install-deps.sh"
  else
    echo "Some packages are missing and sudo is not available to you." >&2
    echo "Install them as root (su -c '$root/tools/install-deps.sh'), then run $0 again." >&2
    exit 1
  fi
fi

# --- everything else as the owner of the checkout, so the build never belongs to root
owner=$(stat -c %U "$root")
if [ "$(id -u)" -eq 0 ] && [ "$owner" != root ]; then
  echo "Building and running as $owner, who owns $root."
  # An earlier run as root may have left its build behind: it goes back to the owner.
  [ -d "$root/build" ] && find "$root/build" -user root -exec chown -h "$owner:" {} +
  cd "$here"
  exec runuser -u "$owner" -- "$root/tools/run.sh" "$@"
fi

cmake --preset linux >/dev/null
cmake --build --preset linux -j 2 --target surfmix surfmix-sim
bridge=$root/build/linux/app/surfmix
sim=$root/build/linux/tools/sim/surfmix-sim

# A real surface is a device of the system, never a program's own port: on the ALSA sequencer a
# kernel client (a USB device) named "BCF2000...", on JACK a physical port whose name or alias
# says BCF2000 (the system's or a bridge's port of the device). The simulator's JACK client is
# called "BCF2000" too, but its ports are not physical.
surface_present() {
  if aconnect -l 2>/dev/null | grep -qE "^client [0-9]+: 'BCF2000[^']*' \[type=kernel"; then
    return 0
  fi
  JACK_NO_START_SERVER=1 jack_lsp -A -p 2>/dev/null | awk '
    /^[^ \t]/ { name = $0; bcf = name ~ /BCF2000/; next }
    /^[ \t]+properties:/ { if (bcf && $0 ~ /physical/) found = 1; next }
    { if ($0 ~ /BCF2000/) bcf = 1 }
    END { exit !found }'
}
console_configured() {
  local ip
  [ -f "$here/Surfmix.ini" ] || return 1
  ip=$(sed -n 's/^[[:space:]]*[Ii][Pp]_[Aa]ddress[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
       "$here/Surfmix.ini" | head -n 1)
  [ -n "$ip" ] && timeout 2 bash -c "exec 3<>/dev/tcp/$ip/30000" 2>/dev/null
}

if surface_present || console_configured; then
  echo "Starting the bridge in $here (its settings: $here/Surfmix.ini)."
  cd "$here"
  exec "$bridge"
fi

# --- the demo
echo "No surface and no console found: running the demo against the simulator."
if timeout 2 bash -c "exec 3<>/dev/tcp/127.0.0.1/30000" 2>/dev/null; then
  echo "TCP port 30000 is in use (a console or another simulator?); the demo's console needs it." >&2
  exit 1
fi
demo=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-demo.XXXXXX")
pids=()
cleanup() {
  local i
  for ((i = ${#pids[@]} - 1; i >= 0; i--)); do
    kill -TERM "${pids[$i]}" 2>/dev/null || true
    wait "${pids[$i]}" 2>/dev/null || true
  done
}
trap cleanup EXIT
trap 'exit 130' INT TERM

wait_for() {  # seconds, command...
  local tries=$(($1 * 10))
  shift
  for ((; tries > 0; tries--)); do
    "$@" && return 0
    sleep 0.1
  done
  return 1
}

# A display: the operator's own, or a virtual one of the demo's (never a number already taken).
if [ -z "${DISPLAY:-}" ] || ! xdpyinfo >/dev/null 2>&1; then
  Xvfb -displayfd 5 -screen 0 1280x1024x24 -nolisten tcp -noreset 5>"$demo/display" >"$demo/xvfb.log" 2>&1 &
  pids+=($!)
  wait_for 10 grep -q '[0-9]' "$demo/display" || { echo "The virtual display did not start." >&2; exit 1; }
  export DISPLAY=":$(tr -dc 0-9 <"$demo/display")"
  virtual_display=1
fi

# A JACK server of the demo's own, under its own name: the operator's server (if any) and its
# clients are left alone, and the bridge cannot take another program's port for the surface.
export JACK_DEFAULT_SERVER="surfmix-demo-$$" JACK_NO_START_SERVER=1
start_jack() {
  jackd "$@" -n "$JACK_DEFAULT_SERVER" -d dummy -r 48000 -p 256 >"$demo/jackd.log" 2>&1 &
  local pid=$!
  if wait_for 10 jack_lsp >/dev/null 2>&1; then
    pids+=("$pid")
    return 0
  fi
  kill "$pid" 2>/dev/null || true
  wait "$pid" 2>/dev/null || true
  return 1
}
# Real-time scheduling where the user may have it; without it a busy machine drops a cycle now
# and then, which the show tolerates.
start_jack -R -P 70 || start_jack --no-realtime ||
  { echo "The demo's JACK server did not start: $(tail -n 3 "$demo/jackd.log")" >&2; exit 1; }
echo "JACK server '$JACK_DEFAULT_SERVER' started for the demo."

# The simulator answers to the default settings: its MIDI ports carry the default device names.
# Over Ethernet the console listens at its In port 6004 and sends from its Out port 6005.
printf '[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\n' \
  >"$demo/Surfmix.ini"
sim_args=(--script "$root/tools/sim/demo.show" --stay)
if [ -n "$msc_over_ethernet" ]; then
  printf 'MSC_IN_DEV = MSC over Ethernet, port 6005\r\nMSC_OUT_DEV = MSC over Ethernet, port 6004\r\n' \
    >>"$demo/Surfmix.ini"
  sim_args+=(--console-udp 6004:6005)
  echo "The console's MSC goes over the network (UDP 6004 and 6005); buttons and encoders are not sent."
fi
"$sim" "${sim_args[@]}" >"$demo/sim.log" 2>&1 &
sim_pid=$!
pids+=("$sim_pid")
wait_for 10 grep -q '^surfmix-sim: surface' "$demo/sim.log" ||
  { echo "The simulator did not start: $(cat "$demo/sim.log")" >&2; exit 1; }
(cd "$demo" && exec "$bridge") >"$demo/bridge.log" 2>&1 &
bridge_pid=$!
pids+=("$bridge_pid")
tail -n +1 -f "$demo/sim.log" &
tail_pid=$!
pids+=("$tail_pid")
# The simulator prints "N passed, M failed" when the show is over.
wait_for 120 grep -q "passed, .* failed" "$demo/sim.log" || true
if [ -n "${virtual_display:-}" ] && command -v import >/dev/null; then
  import -window root "$demo/screenshot.png" 2>/dev/null && echo "Screenshot: $demo/screenshot.png"
fi
kill -TERM "$bridge_pid" 2>/dev/null || true
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
sleep 0.2
cleanup
pids=()
echo "The bridge ended with exit code $bridge_status; its work folder is $demo."
grep -q "passed, 0 failed" "$demo/sim.log"
