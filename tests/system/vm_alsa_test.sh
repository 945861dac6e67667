#!/usr/bin/env bash
# Inside the test machine: the MIDI devices (the BCF2000 gadget, the console's virtual card),
# a display, then the ALSA system test program given, with its arguments.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/vm/bcf2000-gadget.sh" setup || exit 1
exec "$repo/tests/ui/with-xvfb.sh" "$@"
