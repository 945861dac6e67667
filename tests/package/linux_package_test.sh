#!/usr/bin/env bash
# The Linux package as an operator gets it: made by CPack from this build, unpacked into a
# scratch root with dpkg -x (no installation, no container), its control fields and files
# checked, then the installed program started the way the menu entry starts it, in a fresh home,
# against the installed simulator: the first start's settings file in the operator's folder, the
# console set up, a fader move each way, a screenshot of the main window, the licence button
# opening the installed guide, and SIGTERM ending it with code 0.
#   linux_package_test.sh <build dir> <screenshot.png>
#   linux_package_test.sh <build dir> --no-run
# Needs DISPLAY (with-xvfb.sh gives it one); a JACK server of the JACK_DEFAULT_SERVER name is
# started when none answers. A package made for another machine (the arm64 cross build) is
# checked the same way up to the first start, with --no-run: its programs do not run here, and
# what the run shows does not depend on the machine.
set -u
build=$1
screenshot=$2
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=$(sed -n 's/^set(CPACK_DEBIAN_PACKAGE_ARCHITECTURE "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
arch=${arch:-$(dpkg --print-architecture)}
deb_name="surfmix_${version}_${arch}.deb"
main_title='911 = Doveze Vuz'

source "$(dirname "$0")/../app/window/program_harness.sh" package

[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"
[ "$screenshot" = --no-run ] || [ -n "${DISPLAY:-}" ] || fail "no DISPLAY"

# --- the package, made from this build
cpack -G DEB --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed"
deb="$work/out/$deb_name"
[ -f "$deb" ] || fail "no $deb_name; made: $(ls "$work/out")"
echo "package: $deb_name, $(stat -c %s "$deb") bytes"

field() { dpkg-deb -f "$deb" "$1"; }
[ "$(field Package)" = surfmix ] || fail "package name $(field Package)"
[ "$(field Version)" = "$version" ] || fail "version $(field Version)"
[ "$(field Architecture)" = "$arch" ] || fail "architecture $(field Architecture)"
[[ "$(field Suggests)" == *jackd2* ]] || fail "JACK is not suggested: $(field Suggests)"

# Exactly these files, nothing from the tests.
icons=""
for size in 16 22 24 32 48 64 128 256; do
  icons+="./usr/share/icons/hicolor/${size}x${size}/apps/surfmix.png"$'\n'
done
want=$(sort <<EOF
./lib/systemd/system/surfmix.service
./usr/bin/surfmix
./usr/bin/surfmix-sim
./usr/libexec/surfmix/surfmix-desktop
./usr/share/applications/surfmix.desktop
./usr/share/doc/surfmix/LICENSE
./usr/share/doc/surfmix/README.html
./usr/share/doc/surfmix/changelog.gz
./usr/share/doc/surfmix/copyright
./usr/share/man/man1/surfmix-sim.1.gz
./usr/share/man/man1/surfmix.1.gz
${icons%$'\n'}
EOF
)
got=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ {print $6}' | sort)
[ "$got" = "$want" ] || fail "files differ from the list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

# The service: its user made by the package, its unit installed but not enabled.
for script in postinst prerm postrm; do
  dpkg-deb -I "$deb" "$script" >/dev/null 2>&1 || fail "no $script maintainer script"
done
dpkg-deb -I "$deb" postinst | grep -q 'adduser --system' || fail "postinst makes no system user"
dpkg-deb -I "$deb" postinst | grep -v '^ *#' | grep -q 'systemctl enable\|deb-systemd-helper enable' &&
  fail "postinst enables the service"
[[ "$(field Depends)" == *adduser* ]] || fail "adduser is not a dependency: $(field Depends)"

# Debian's own checks: no error and no warning.
command -v lintian >/dev/null || fail "lintian is not installed (tools/install-deps.sh installs it)"
lintian --tag-display-limit 0 "$deb" >"$work/lintian.log" 2>&1
grep -E '^[EW]: ' "$work/lintian.log" && fail "lintian reports errors or warnings (above)"

root="$work/root"
dpkg -x "$deb" "$root" || fail "dpkg -x failed"

# Every library a program needs belongs to a package the .deb depends on.
depends=$(field Depends | tr ',|' '\n\n' | sed 's/(.*//; s/ //g')
for program in surfmix surfmix-sim; do
  bin="$root/usr/bin/$program"
  file "$bin" | grep -q 'ELF 64-bit.*, stripped' || fail "$program is not a stripped ELF: $(file "$bin")"
  case $arch in
    amd64) machine=x86-64 ;;
    arm64) machine="ARM aarch64" ;;
    *) machine= ;;
  esac
  file "$bin" | grep -q "ELF 64-bit.*, $machine," || fail "$program is not built for $arch: $(file "$bin")"
  for lib in $(objdump -p "$bin" | awk '$1 == "NEEDED" {print $2}'); do
    owners=$(dpkg -S "*/$lib" 2>/dev/null | cut -d: -f1 | tr ',' '\n' | sed 's/^ *//' | sort -u)
    [ -n "$owners" ] || fail "no package holds $lib, which $program needs"
    found=
    for p in $owners; do
      grep -qxF "$p" <<<"$depends" && found=$p
    done
    [ -n "$found" ] || fail "$program needs $lib (from $owners), which Depends does not name: $(field Depends)"
  done
done

# The menu entry: the icon in every size, and a start command of this package.
desktop="$root/usr/share/applications/surfmix.desktop"
grep -qx 'Icon=surfmix' "$desktop" || fail "the menu entry names no icon surfmix"
grep -qx 'Terminal=false' "$desktop" || fail "the menu entry asks for a terminal"
exec_line=$(sed -n 's/^Exec=//p' "$desktop")
[ -x "$root$exec_line" ] || fail "the menu entry starts $exec_line, which the package does not hold"
for size in 16 22 24 32 48 64 128 256; do
  file "$root/usr/share/icons/hicolor/${size}x${size}/apps/surfmix.png" |
    grep -q "PNG image data, $size x $size" || fail "icon ${size}x${size} is not a PNG of that size"
done

# The guide: one file with its pictures inside, the anchors of the web buttons, the licence.
guide="$root/usr/share/doc/surfmix/README.html"
grep -q 'id="licence"' "$guide" && grep -q 'id="time-code"' "$guide" ||
  fail "the guide lacks the #licence or #time-code section"
grep -qF 'DO WHAT THE FUCK YOU WANT TO PUBLIC LICENSE' "$guide" || fail "the guide lacks the licence"
grep -o '<img src="[^"]*' "$guide" | grep -v 'src="data:' &&
  fail "the guide refers to pictures outside itself"
"$(dirname "$0")/check_guide_links.py" "$guide" "$root" || fail "the guide has broken links"
grep -qF 'For developers' "$guide" && fail "the guide holds the developer section"
# The manual pages render without a complaint and name the settings file's place.
for page in surfmix surfmix-sim; do
  warnings=$(LC_ALL=C.UTF-8 MANWIDTH=80 man --warnings -l "$root/usr/share/man/man1/$page.1.gz" 2>&1 >/dev/null)
  [ -z "$warnings" ] || fail "man $page warns: $warnings"
done
zcat "$root/usr/share/man/man1/surfmix.1.gz" | grep -qF '~/.config/surfmix/Surfmix.ini' ||
  fail "the manual page does not say where the menu entry keeps the settings"
cmp -s "$root/usr/share/doc/surfmix/copyright" "$root/usr/share/doc/surfmix/LICENSE" ||
  fail "copyright is not the licence"

if [ "$screenshot" = --no-run ]; then
  echo "PASS: $deb_name holds its files and names its libraries (not run here)"
  exit 0
fi

# --- the installed program, started as the menu entry starts it
if ! jack_lsp >/dev/null 2>&1; then
  jackd --no-realtime -d dummy -r 48000 -p 256 >"$work/jackd.log" 2>&1 &
  pids+=($!)
  wait_for 10 jack_lsp >/dev/null 2>&1 || fail "the JACK server did not start"
fi

# The first start's message names the settings file by its full path. Without a display the
# program writes its messages to standard error, so the menu entry's first start is read there;
# it then stops at the MIDI ports (on no JACK server, so that its client leaves nothing behind
# for the run below), and is ended.
fresh="$work/fresh-home"
mkdir -p "$fresh"
(cd / && exec env -u XDG_CONFIG_HOME -u DISPLAY HOME="$fresh" JACK_NO_START_SERVER=1 \
  JACK_DEFAULT_SERVER=surfmix-package-test-none "$root$(sed -n 's/^Exec=//p' \
  "$root/usr/share/applications/surfmix.desktop")") >"$work/first.log" 2>&1 &
first_pid=$!
wait_for 15 grep -qF 'Surfmix.ini' "$work/first.log"
kill -TERM "$first_pid" 2>/dev/null
wait "$first_pid" 2>/dev/null
want_path="$fresh/.config/surfmix/Surfmix.ini"
grep -qxF "$want_path" "$work/first.log" ||
  fail "the first start's message does not name $want_path on a line of its own: $(cat "$work/first.log")"
grep -qiE 'notepad|Surfmix\.exe' "$work/first.log" && fail "the Linux message names Windows tools"
[ -f "$want_path" ] || fail "no settings file at $want_path"

mkfifo "$work/sim.fifo"
exec 7<>"$work/sim.fifo"
# The port may still be held by a test of another run; it is tried again for a minute.
sim_pid=
for _ in $(seq 30); do
  "$root/usr/bin/surfmix-sim" <"$work/sim.fifo" >"$work/sim.log" 2>&1 &
  sim_pid=$!
  wait_for 15 grep -q '^surfmix-sim: ' "$work/sim.log"
  grep -q '^surfmix-sim: surface' "$work/sim.log" && break
  wait "$sim_pid" 2>/dev/null
  sim_pid=
  sleep 2
done
[ -n "$sim_pid" ] || fail "the simulator did not start (TCP port 30000 or the JACK names in use?)"
pids+=("$sim_pid")

# A fresh home; the web buttons' opener only writes down what it is asked to open.
home="$work/home"
mkdir -p "$home" "$work/bin" "$work/elsewhere"
printf '#!/bin/sh\nprintf "%%s\\n" "$1" >>"%s/opened"\n' "$work" >"$work/bin/xdg-open"
chmod +x "$work/bin/xdg-open"
cd "$work/elsewhere" || fail "no working directory"
env -u XDG_CONFIG_HOME HOME="$home" PATH="$work/bin:$PATH" "$root$exec_line" \
  >"$work/program.log" 2>&1 &
program_pid=$!

# First start: the new settings file's message. Its defaults fit the simulator.
wait_for 30 has_window '^Surfmix$' || fail "no new-settings message on the first start"
settings="$home/.config/surfmix/Surfmix.ini"
[ -f "$settings" ] || fail "no settings file in $home/.config/surfmix"
box=$(window_with_title '^Surfmix$')
for _ in 1 2 3 4 5; do
  xdotool windowfocus --sync "$box" 2>/dev/null
  xdotool key Return 2>/dev/null
  wait_for 3 bash -c "! xdotool search --onlyvisible --name '^Surfmix\$' | grep -q ." && break
done
wait_for 30 has_window "^$main_title\$" || fail "the main window did not appear"
window=$(window_with_title "^$main_title\$")
wait_for 15 grep -qF 'console <- Exec 30 At + 0' "$work/sim.log" ||
  fail "the console was not set up through the link"

# A fader move to the console, and a console level to a motor fader once the hold-off after the
# hand's move has passed.
printf '%s\n' 'fader 2 8192' 'expect msc 1.3 8192 3000' 'wait 250' 'exec 1.5 12000' \
  'expect motor 4 12000 3000' 'print roads-done' >&7
wait_for 15 grep -q 'roads-done' "$work/sim.log" || fail "the simulator did not finish the moves"
# A failed expectation prints "! ...", after the prompt.
grep -qE '(^|> )! ' "$work/sim.log" && fail "a move did not arrive: $(grep -E '(^|> )! ' "$work/sim.log")"

# For the README, before a button has the focus.
mkdir -p "$(dirname "$screenshot")"
import -window "$window" "$screenshot" 2>"$work/import.log" || fail "no screenshot"

# The licence button (control 25 at client 440, 79, 60 x 21) opens the installed guide.
eval "$(xdotool getwindowgeometry --shell "$window")"
xdotool mousemove $((X + 470)) $((Y + 89)) click 1
wait_for 10 test -s "$work/opened" || fail "the licence button opened nothing"
want_url="file://$root/usr/share/doc/surfmix/README.html#licence"
[ "$(cat "$work/opened")" = "$want_url" ] || fail "opened $(cat "$work/opened"), expected $want_url"


kill -TERM "$program_pid"
wait_for 15 bash -c "! kill -0 $program_pid 2>/dev/null || [ \"\$(ps -o stat= -p $program_pid)\" = Z ]" ||
  fail "the program did not end within 15 s of SIGTERM"
wait "$program_pid"
code=$?
program_pid=
[ "$code" -eq 0 ] || fail "exit code $code after SIGTERM, expected 0"
[ -z "$(ls -A "$work/elsewhere")" ] || fail "files left in the folder it was started from"
echo quit >&7
echo "PASS: $deb_name installs its files, runs from the menu entry in $settings, screenshot $screenshot"
