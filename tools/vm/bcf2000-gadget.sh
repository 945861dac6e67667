#!/bin/bash
# Inside the test machine: the MIDI devices of the ALSA system tests.
#   setup    loads the sequencer, a virtual raw MIDI card (the console's MIDI interface:
#            sequencer client "Virtual Raw MIDI 0-0", its far side /dev/snd/midiC0D0) and a USB
#            gadget on the dummy USB bus that the kernel takes for a BCF2000 (vendor 0x1397,
#            sequencer client "BCF2000" with ports "BCF2000 MIDI 1..3"), and plugs it in
#   unplug   takes the BCF2000 off the bus;  plug  puts it back
#   surface  prints the gadget's own raw MIDI device (card "fmidi"): the surface's far side,
#            whose bytes arrive at "BCF2000 MIDI 1"; it exists only while plugged
#   console  prints the virtual card's raw MIDI device
set -euo pipefail
gadget=/sys/kernel/config/usb_gadget/bcf2000
self=$(realpath "$0")

udc() { ls /sys/class/udc | head -n 1; }

# The card whose id is $1, as /dev/snd/midiC<n>D0.
raw_device() {
  local link
  link=$(readlink "/proc/asound/$1" 2>/dev/null) || return 1
  echo "/dev/snd/midiC${link#card}D0"
}

# Counted in time, not in tries: under emulation each try may take long.
wait_for() {  # wait_for SECONDS COMMAND...
  local end=$((SECONDS + $1 + 1)); shift
  until "$@" >/dev/null 2>&1; do
    [ $SECONDS -lt $end ] || return 1
    sleep 0.1
  done
}

seq_has() { [[ $(</proc/asound/seq/clients) == *"\"$1\""* ]]; }
seq_lacks() { ! seq_has "$1"; }

plugged() { [ -n "$(cat "$gadget/UDC" 2>/dev/null)" ]; }

case "${1:-}" in
  setup)
    # The virtual card first, so that it is card 0.
    modprobe snd-seq
    modprobe snd-virmidi midi_devs=1
    modprobe snd-seq-midi
    modprobe snd-usb-audio
    modprobe dummy_hcd
    modprobe libcomposite
    modprobe usb_f_midi
    mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
    mkdir -p "$gadget"
    cd "$gadget"
    echo 0x1397 >idVendor
    echo 0x00bc >idProduct
    echo 0x0100 >bcdDevice
    echo 0x0200 >bcdUSB
    mkdir -p strings/0x409
    echo BEHRINGER >strings/0x409/manufacturer
    echo BCF2000 >strings/0x409/product
    echo 0001 >strings/0x409/serialnumber
    mkdir -p configs/c.1/strings/0x409 functions/midi.usb0
    echo BCF2000 >configs/c.1/strings/0x409/configuration
    # The surface's mode with three ports each way.
    echo 3 >functions/midi.usb0/in_ports
    echo 3 >functions/midi.usb0/out_ports
    ln -sf "$gadget/functions/midi.usb0" configs/c.1/
    "$self" plug
    ;;
  plug)
    plugged || udc >"$gadget/UDC"
    wait_for 20 seq_has BCF2000 ||
      { echo "bcf2000-gadget: the BCF2000 did not appear" >&2; exit 1; }
    wait_for 10 test -e "$(raw_device fmidi)"
    ;;
  unplug)
    plugged && echo "" >"$gadget/UDC"
    wait_for 20 seq_lacks BCF2000 ||
      { echo "bcf2000-gadget: the BCF2000 did not go" >&2; exit 1; }
    ;;
  surface) raw_device fmidi ;;
  console) raw_device VirMIDI ;;
  *) sed -n '2,11p' "$self" >&2; exit 2 ;;
esac
