#!/bin/bash
# Inside the test machine: the MIDI devices of the ALSA system tests.
#   setup    loads the sequencer, a virtual raw MIDI card (the console's MIDI interface:
#            sequencer client "Virtual Raw MIDI 0-0", its far side /dev/snd/midiC0D0) and a USB
#            gadget on the dummy USB bus that the kernel takes for a BCF2000 (vendor 0x1397,
#            sequencer client "BCF2000" with ports "BCF2000 MIDI 1..3"), and plugs it in
#            and a second USB gadget on a bus of its own, a console MIDI interface that can be
#            pulled out (sequencer client "Console MIDI", its far side card "consolefar")
#   unplug   takes the BCF2000 off the bus;  plug  puts it back
#   surface  prints the gadget's own raw MIDI device (card "fmidi"): the surface's far side,
#            whose bytes arrive at "BCF2000 MIDI 1"; it exists only while plugged
#   console  prints the virtual card's raw MIDI device
#   interface-unplug, interface-plug, interface
#            the same for the console MIDI interface
set -euo pipefail
gadget=/sys/kernel/config/usb_gadget/bcf2000
interface=/sys/kernel/config/usb_gadget/console-midi
self=$(realpath "$0")

# Two buses: the BCF2000 on the first, the console's interface on the second.
udc() { ls /sys/class/udc | sed -n "${1:-1}p"; }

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

plugged() { [ -n "$(cat "${1:-$gadget}/UDC" 2>/dev/null)" ]; }

# make_gadget DIR VENDOR PRODUCT MANUFACTURER NAME PORTS [CARD_ID]
make_gadget() {
  mkdir -p "$1"
  cd "$1"
  echo "$2" >idVendor
  echo "$3" >idProduct
  echo 0x0100 >bcdDevice
  echo 0x0200 >bcdUSB
  mkdir -p strings/0x409
  echo "$4" >strings/0x409/manufacturer
  echo "$5" >strings/0x409/product
  echo 0001 >strings/0x409/serialnumber
  mkdir -p configs/c.1/strings/0x409 functions/midi.usb0
  echo "$5" >configs/c.1/strings/0x409/configuration
  echo "$6" >functions/midi.usb0/in_ports
  echo "$6" >functions/midi.usb0/out_ports
  [ -z "${7:-}" ] || echo "$7" >functions/midi.usb0/id
  ln -sf "$1/functions/midi.usb0" configs/c.1/
}

case "${1:-}" in
  setup)
    # The virtual card first, so that it is card 0.
    modprobe snd-seq
    modprobe snd-virmidi midi_devs=1
    modprobe snd-seq-midi
    modprobe snd-usb-audio
    modprobe dummy_hcd num=2
    modprobe libcomposite
    modprobe usb_f_midi
    mountpoint -q /sys/kernel/config || mount -t configfs none /sys/kernel/config
    # The surface's mode with three ports each way.
    make_gadget "$gadget" 0x1397 0x00bc BEHRINGER BCF2000 3
    make_gadget "$interface" 0x1d6b 0x0104 "Test Bench" "Console MIDI" 1 consolefar
    "$self" interface-plug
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
  interface-plug)
    plugged "$interface" || udc 2 >"$interface/UDC"
    wait_for 20 seq_has "Console MIDI" ||
      { echo "bcf2000-gadget: the console interface did not appear" >&2; exit 1; }
    wait_for 10 test -e "$(raw_device consolefar)"
    ;;
  interface-unplug)
    plugged "$interface" && echo "" >"$interface/UDC"
    wait_for 20 seq_lacks "Console MIDI" ||
      { echo "bcf2000-gadget: the console interface did not go" >&2; exit 1; }
    ;;
  interface) raw_device consolefar ;;
  *) sed -n '2,15p' "$self" >&2; exit 2 ;;
esac
