#!/usr/bin/env bash
# Installs everything Surfmix needs to build, test and run on Debian 12 (run as root).
set -euo pipefail
# The development packages of the libraries the Linux program links: for this machine, and for
# arm64 (the linux-arm64 cross build) installed beside them (multiarch, Multi-Arch: same).
libraries=(libasound2-dev libjack-jackd2-dev libfltk1.3-dev)
# Named with their architecture: a bare name would be taken as installed when only one is.
native=$(dpkg --print-architecture)
packages=(
  build-essential cmake ninja-build pkg-config git python3
  googletest libbenchmark-dev
  clang libclang-rt-14-dev
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine
  g++-aarch64-linux-gnu qemu-user
  "${libraries[@]/%/:$native}" "${libraries[@]/%/:arm64}"
  alsa-utils jackd2
  pipewire pipewire-jack wireplumber dbus
  fonts-dejavu-core fonts-liberation xdg-utils
  xvfb xdotool x11-utils imagemagick icoutils gdb
  cmark-gfm dpkg-dev file unzip lintian man-db systemd
  qemu-system-x86 busybox-static kmod a2jmidid
  iproute2 nftables
)
missing=()
for p in "${packages[@]}"; do
  dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed" || missing+=("$p")
done
if [ ${#missing[@]} -gt 0 ]; then
  if [ "$(id -u)" -ne 0 ]; then
    echo "Missing packages: ${missing[*]}" >&2
    echo "Run this script as root (sudo $0) to install them." >&2
    exit 1
  fi
  export DEBIAN_FRONTEND=noninteractive
  # jackd2 asks whether to enable realtime scheduling; the answer does not matter here.
  echo "jackd2 jackd/tweak_rt_limits boolean false" | debconf-set-selections
  dpkg --print-foreign-architectures | grep -qx arm64 || dpkg --add-architecture arm64
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
