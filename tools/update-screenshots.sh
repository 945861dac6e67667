#!/usr/bin/env bash
# Takes the README's screenshots again and copies them into docs/: the Linux main window from the
# package test (the installed program), the Windows main window and device dialog from the
# Windows system tests (under Wine). Run it after a change to a window, then commit docs/.
# Needs the linux and windows presets built; holds the lock the services tests share.
set -euo pipefail
cd "$(dirname "$0")/.."
source tools/test-env.sh
flock /tmp/surfmix-services.lock ctest --preset linux -R '^package_deb$'
flock /tmp/surfmix-services.lock ctest --preset windows -R '^windows_system_tests$'
cp build/linux/tests/package/main-window-linux.png docs/main-window-linux.png
cp build/windows/tests/system/windows-main-window.png docs/main-window-windows.png
cp build/windows/tests/system/windows-device-dialog.png docs/device-dialog-windows.png
echo "docs/: main-window-linux.png, main-window-windows.png, device-dialog-windows.png"
