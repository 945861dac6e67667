#!/usr/bin/env bash
# Checks the resources built into a Windows executable: the icon (64 x 64 at 32, 24 and 8 bits
# per pixel), the manifest asking for common controls 6, and the version record.
set -eu
exe=$1
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
fail() { echo "check_resources.sh: $*" >&2; exit 1; }

wrestool -x -t14 "$exe" >"$work/icon.ico" || fail "no icon group"
icons=$(icotool -l "$work/icon.ico")
for depth in 32 24 8; do
  grep -q -- "--width=64 --height=64 --bit-depth=$depth " <<<"$icons" \
    || fail "no 64x64 icon at $depth bits per pixel: $icons"
done
[ "$(wc -l <<<"$icons")" -eq 3 ] || fail "expected three icon images: $icons"

wrestool -x --raw -t24 -n1 "$exe" >"$work/manifest" || fail "no manifest with id 1"
grep -q 'name="Microsoft.Windows.Common-Controls" version="6.0.0.0"' \
  <(tr -s ' \n' ' ' <"$work/manifest") || fail "manifest lacks common controls 6"

# The version record's texts are UTF-16; dropping the zero bytes leaves them readable.
wrestool -x --raw -t16 "$exe" | tr -d '\0' >"$work/version" || fail "no version record"
for pair in "ProductName.*Surfmix" "ProductVersion.*4\.2\.1" "FileVersion.*4\.2\.1"; do
  grep -aq "$pair" "$work/version" || fail "version record lacks $pair"
done
keys=$(grep -ao '[A-Z][A-Za-z]*Name\|CompanyName\|LegalCopyright\|Comments' "$work/version" | sort -u | tr '\n' ' ')
for unwanted in CompanyName LegalCopyright Comments; do
  [[ " $keys " != *" $unwanted "* ]] || fail "version record names $unwanted"
done
echo "resources ok"
