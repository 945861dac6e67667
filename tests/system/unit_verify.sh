#!/usr/bin/env bash
# systemd's own check of the service unit the package installs, and of the user unit the README
# makes from it. systemd-analyze verify says what it ignores but still ends with 0, so any word
# of it is a failure. Exits 77 (skipped) where systemd-analyze is missing or cannot start its
# manager in this machine (a container without the runtime folders).
#   unit_verify.sh <surfmix.service> <program>
set -u
unit=$1
program=$2
command -v systemd-analyze >/dev/null || { echo "SKIP: no systemd-analyze (package systemd)"; exit 77; }
work=$(mktemp -d)
trap 'rm -rf "$work"' EXIT
export XDG_RUNTIME_DIR="$work/runtime"
mkdir -m 700 "$XDG_RUNTIME_DIR"

# A build tree installs nothing in /usr/bin: the copies start the built program. The manual page
# named by Documentation= is not installed either.
check() {  # <scope option> <file>
  local said
  said=$(SYSTEMD_LOG_COLOR=0 systemd-analyze "$1" verify --man=no "$2" 2>&1)
  local rc=$?
  if grep -q 'Failed to initialize manager\|Failed to lookup RuntimeDirectory' <<<"$said"; then
    echo "SKIP: systemd-analyze cannot run here: $said"
    exit 77
  fi
  if [ $rc -ne 0 ] || [ -n "$said" ]; then
    echo "FAIL: $2 ($1):"$'\n'"$said"
    exit 1
  fi
}

mkdir "$work/system" "$work/user"
sed "s|^ExecStart=/usr/bin/surfmix\$|ExecStart=$program|" "$unit" >"$work/system/surfmix.service"
grep -qx "ExecStart=$program" "$work/system/surfmix.service" || { echo "FAIL: no ExecStart=/usr/bin/surfmix"; exit 1; }
check --system "$work/system/surfmix.service"

# What the unit must hold for the service to be what the README says.
for line in Type=notify WatchdogSec=30 Restart=on-failure User=surfmix SupplementaryGroups=audio \
  StateDirectory=surfmix WorkingDirectory=%S/surfmix UMask=0077 WantedBy=multi-user.target; do
  grep -qx "$line" "$unit" || { echo "FAIL: the unit lacks $line"; exit 1; }
done

# The user service of the README's "On a box without a screen", made the same way.
sed -e '/^User=/d; /^Group=/d; /^SupplementaryGroups=/d; /^StateDirectory/d' \
  -e 's|^WorkingDirectory=.*|WorkingDirectory=%h/.config/surfmix|' \
  -e '/^Environment=JACK_NO_START_SERVER/d; /^Protect/d; /^PrivateTmp/d' \
  -e 's/^WantedBy=.*/WantedBy=default.target/' \
  "$work/system/surfmix.service" >"$work/user/surfmix.service"
check --user "$work/user/surfmix.service"
echo "PASS: the system unit and its user variant verify cleanly"
