#!/usr/bin/env bash
# Sets up and runs the bridge.
#
# With a surface (a MIDI port named "BCF2000...") or a configured console present, it starts the
# bridge in the current directory, where it keeps Surfmix.ini. With neither, it runs a demo:
# a JACK server if none runs, the surface-and-console simulator, the bridge in its window (or
# under Xvfb with a screenshot when there is no display), a short scripted show, and a summary
# of what the simulator saw.
set -euo pipefail
here=$PWD
root=$(cd "$(dirname "$0")/.." && pwd)
cd "$root"
tools/install-deps.sh
cmake --preset linux >/dev/null
cmake --build --preset linux -j 2 --target surfmix surfmix-sim
bridge=$root/build/linux/app/surfmix
sim=$root/build/linux/tools/sim/surfmix-sim

surface_present() {
  { aconnect -l 2>/dev/null; jack_lsp 2>/dev/null; } | grep -q "BCF2000"
}
console_configured() {
  local ip
  [ -f "$here/Surfmix.ini" ] || return 1
  ip=$(sed -n 's/^[[:space:]]*[Ii][Pp]_[Aa]ddress[[:space:]]*=[[:space:]]*\([^[:space:]]*\).*/\1/p' \
       "$here/Surfmix.ini" | head -n 1)
  [ -n "$ip" ] && timeout 2 bash -c "exec 3<>/dev/tcp/$ip/30000" 2>/dev/null
}

if surface_present || console_configured; then
  cd "$here"
  exec "$bridge"
fi

echo "No surface and no console found: running the demo against the simulator."
source "$root/tools/test-env.sh"
demo=$(mktemp -d /tmp/surfmix-demo.XXXXXX)
# The simulator answers to the default settings: its MIDI ports carry the default device names.
printf '[Surfmix]\r\nIP_Address = 127.0.0.1\r\nUser = Administrator\r\nPassword = tepid\r\n' \
  > "$demo/Surfmix.ini"
"$sim" --script "$root/tools/sim/demo.show" --stay > "$demo/sim.log" 2>&1 &
sim_pid=$!
sleep 1
(cd "$demo" && exec "$bridge") > "$demo/bridge.log" 2>&1 &
bridge_pid=$!
tail -n +1 -f "$demo/sim.log" &
tail_pid=$!
# The simulator prints "N passed, M failed" when the show is over.
for _ in $(seq 1200); do
  grep -q "passed, .* failed" "$demo/sim.log" && break
  kill -0 "$sim_pid" 2>/dev/null || break
  sleep 0.1
done
if [ "${DISPLAY:-}" = ":99" ] && command -v import >/dev/null; then
  import -window root "$demo/screenshot.png" 2>/dev/null && echo "Screenshot: $demo/screenshot.png"
fi
kill -TERM "$bridge_pid" 2>/dev/null || true
bridge_status=0
wait "$bridge_pid" || bridge_status=$?
kill -TERM "$sim_pid" 2>/dev/null || true
wait "$sim_pid" 2>/dev/null || true
sleep 0.2
kill "$tail_pid" 2>/dev/null || true
echo "The bridge ended with exit code $bridge_status; its work folder is $demo."
grep -q "passed, 0 failed" "$demo/sim.log"
