#!/usr/bin/env bash
# Inside the test machine: the MIDI devices (the BCF2000 gadget, the console's virtual card),
# a display, then the ALSA system test program given, with its arguments.
set -u
repo=$(cd "$(dirname "$0")/../.." && pwd)
"$repo/tools/vm/bcf2000-gadget.sh" setup || exit 1
# The guest's /tmp ends with it: a failed suite's program folder is copied beside the test
# program, in the build tree the host shares.
export SURFMIX_KEPT_FOLDERS=${SURFMIX_KEPT_FOLDERS:-$(dirname "$1")/kept}
exec "$repo/tests/ui/with-xvfb.sh" "$@"
