#!/usr/bin/env bash
# Installs everything Surfmix needs to build, test and run on Debian 12 (run as root).
set -euo pipefail
packages=(
  build-essential cmake ninja-build pkg-config git python3
  googletest libbenchmark-dev
  clang libclang-rt-14-dev
  mingw-w64 g++-mingw-w64-x86-64-posix wine64 wine
  libasound2-dev alsa-utils libjack-jackd2-dev jackd2
  pipewire pipewire-jack wireplumber dbus
  libfltk1.3-dev fonts-dejavu-core fonts-liberation xdg-utils
  xvfb xdotool x11-utils imagemagick icoutils gdb
  cmark-gfm dpkg-dev file unzip lintian man-db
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
  apt-get update -qq
  apt-get install -y -qq "${missing[@]}"
fi
