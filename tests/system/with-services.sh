#!/usr/bin/env bash
# Runs a command with an X display and a JACK server, starting what is missing.
here=$(cd "$(dirname "$0")" && pwd)
source "$here/../../tools/test-env.sh"
"$@"
