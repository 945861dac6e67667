#!/usr/bin/env bash
# The Windows package as an operator gets it: made by CPack from this build, holding exactly the
# stripped Surfmix.exe (at most 1.75 MB, no debug sections), the guide with its pictures and the
# buttons' sections inside, and LICENSE; nothing from the tests, the test MIDI driver least of all.
#   windows_package_test.sh <build dir>
set -u
build=$1
version=$(sed -n 's/^set(CPACK_PACKAGE_VERSION "\(.*\)")$/\1/p' "$build/CPackConfig.cmake")
name="Surfmix-${version}-win64"
work=$(mktemp -d "${TMPDIR:-/tmp}/surfmix-zip.XXXXXX")
trap 'rm -rf "$work"' EXIT
fail() {
  echo "FAIL: $*" >&2
  [ -s "$work/cpack.log" ] && tail -n 20 "$work/cpack.log" >&2
  exit 1
}
[ -n "$version" ] || fail "no package version in $build/CPackConfig.cmake"

cpack -G ZIP --config "$build/CPackConfig.cmake" -B "$work/out" >"$work/cpack.log" 2>&1 ||
  fail "cpack failed"
zip="$work/out/$name.zip"
[ -f "$zip" ] || fail "no $name.zip; made: $(ls "$work/out")"

want=$(printf '%s\n' "$name/LICENSE" "$name/README.html" "$name/Surfmix.exe" | sort)
got=$(unzip -Z1 "$zip" | grep -v '/$' | sort)
[ "$got" = "$want" ] || fail "files differ from the list:"$'\n'"$(diff <(echo "$want") <(echo "$got"))"

unzip -q "$zip" -d "$work/unpacked" || fail "unzip failed"
dir="$work/unpacked/$name"
exe_size=$(stat -c %s "$dir/Surfmix.exe")
[ "$exe_size" -le 1750000 ] || fail "Surfmix.exe is $exe_size bytes, more than 1.75 MB"
objdump -h "$dir/Surfmix.exe" | grep -q '\.debug' && fail "Surfmix.exe carries debug sections"
file "$dir/Surfmix.exe" | grep -q 'PE32+ executable (GUI) x86-64' ||
  fail "not a 64-bit Windows GUI program: $(file "$dir/Surfmix.exe")"
cmp -s "$dir/LICENSE" "$(dirname "$0")/../../LICENSE" || fail "LICENSE is not the project's"
grep -q 'id="licence"' "$dir/README.html" && grep -q 'id="time-code"' "$dir/README.html" ||
  fail "the guide lacks the #licence or #time-code section"
grep -qF 'DO WHAT THE FUCK YOU WANT TO PUBLIC LICENSE' "$dir/README.html" ||
  fail "the guide lacks the licence"
grep -o '<img src="[^"]*' "$dir/README.html" | grep -v 'src="data:' &&
  fail "the guide refers to pictures outside itself"
"$(dirname "$0")/check_guide_links.py" "$dir/README.html" "$dir" || fail "the guide has broken links"
grep -qF 'For developers' "$dir/README.html" && fail "the guide holds the developer section"
echo "PASS: $name.zip ($(stat -c %s "$zip") bytes) holds Surfmix.exe ($exe_size bytes), README.html, LICENSE"
