#!/usr/bin/env bash
# Lists the winmm functions the program imports that the test driver does not export.
#   check_exports.sh <objdump> <Surfmix.exe> <winmm.dll>
set -u
objdump=$1
exe=$2
dll=$3
imports=$("$objdump" -p "$exe" | awk '
  /DLL Name:/ { inwinmm = (tolower($3) == "winmm.dll"); next }
  inwinmm && NF == 3 && $1 ~ /^[0-9a-f]+$/ { print $3 }
  inwinmm && NF == 0 { inwinmm = 0 }' | sort -u)
exports=$("$objdump" -p "$dll" | awk '/\[ *[0-9]+\] [A-Za-z_]/ { print $NF }' | sort -u)
[ -n "$imports" ] || { echo "FAIL: no winmm imports found in $exe"; exit 1; }
missing=$(comm -23 <(echo "$imports") <(echo "$exports"))
if [ -n "$missing" ]; then
  echo "FAIL: the test driver does not export: $missing"
  exit 1
fi
echo "PASS: all $(echo "$imports" | wc -l) winmm imports are exported"
