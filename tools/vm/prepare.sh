#!/usr/bin/env bash
# Prepares the test machine's kernel, modules and initramfs in a cache folder and prints that
# folder: Debian's own kernel (linux-image-amd64, downloaded with apt-get and unpacked, never
# installed) and a small busybox initramfs that mounts this machine's root over 9p.
# A complete cache is reused as it is; --refresh fetches the current kernel again.
#   SURFMIX_VM_CACHE  the cache folder (default ${XDG_CACHE_HOME:-~/.cache}/surfmix-vm)
set -euo pipefail
here=$(cd "$(dirname "$0")" && pwd)
cache=${SURFMIX_VM_CACHE:-${XDG_CACHE_HOME:-$HOME/.cache}/surfmix-vm}
refresh=0
[ "${1:-}" = --refresh ] && refresh=1

# A cache made by another version of this script or of the initramfs's init is made again.
stamp=$(cat "$0" "$here/initramfs-init" | sha256sum | cut -d' ' -f1)
if [ $refresh = 0 ] && [ "$(cat "$cache/ready" 2>/dev/null)" = "$stamp" ]; then
  echo "$cache"
  exit 0
fi
for tool in busybox depmod dpkg-deb apt-get gzip; do
  command -v "$tool" >/dev/null || { echo "prepare: $tool is missing (tools/install-deps.sh)" >&2; exit 1; }
done
[ -x /bin/busybox ] && file -L /bin/busybox 2>/dev/null | grep -q static ||
  { echo "prepare: a static busybox is needed (busybox-static)" >&2; exit 1; }

mkdir -p "$cache"
work=$(mktemp -d "$cache/.work.XXXXXX")
trap 'rm -rf "$work"' EXIT

# The meta package names the kernel package of the day; the package lists may be missing.
kernel_package() {
  apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ {print $2; exit}'
}
pkg=$(kernel_package)
if [ -z "$pkg" ]; then
  apt-get update -qq >&2
  pkg=$(kernel_package)
fi
[ -n "$pkg" ] || { echo "prepare: apt knows no linux-image-amd64" >&2; exit 1; }
# _apt cannot write into a private folder: let apt download into a scratch folder it may enter.
dl=$(mktemp -d /tmp/surfmix-vm-dl.XXXXXX)
chmod 777 "$dl"
(cd "$dl" && apt-get download -qq "$pkg" >&2)
dpkg-deb -x "$dl"/"$pkg"_*.deb "$work/root"
rm -rf "$dl"
version=$(ls "$work/root/lib/modules")
depmod -b "$work/root" "$version"

# Modules in load order: each one's dependencies first, as modules.dep lists them.
modules_dir="$work/root/lib/modules/$version"
declare -A seen=()
order=()
add_module() {
  local path=$1
  [ -n "${seen[$path]:-}" ] && return
  seen[$path]=1
  local deps
  deps=$(awk -v m="$path:" '$1 == m {for (i = NF; i > 1; i--) print $i}' "$modules_dir/modules.dep")
  for d in $deps; do add_module "$d"; done
  order+=("$path")
}
for m in virtio_pci 9pnet_virtio 9p; do
  add_module "$(awk -F: -v m="/$m.ko" 'index($1, m) && substr($1, length($1) - length(m) + 1) == m {print $1; exit}' "$modules_dir/modules.dep")"
done

# The initramfs: busybox, the modules for the 9p root, and our init.
ird="$work/initramfs"
mkdir -p "$ird"/{bin,dev,proc,sys,newroot,modules}
cp /bin/busybox "$ird/bin/busybox"
ln -s busybox "$ird/bin/sh"
: >"$ird/modules/order"
for m in "${order[@]}"; do
  cp "$modules_dir/$m" "$ird/modules/"
  basename "$m" >>"$ird/modules/order"
done
cp "$here/initramfs-init" "$ird/init"
chmod 755 "$ird/init"
(cd "$ird" && find . | busybox cpio -o -H newc 2>/dev/null | gzip -1) >"$work/initrd.gz"

# Publish: kernel, initramfs and the module tree the guest mounts at /lib/modules.
rm -rf "$cache/kernel"
mkdir -p "$cache/kernel"
mv "$work/root/boot/vmlinuz-$version" "$cache/kernel/vmlinuz"
mv "$work/initrd.gz" "$cache/kernel/initrd.gz"
mv "$work/root/lib/modules" "$cache/kernel/modules"
echo "$version" >"$cache/kernel/version"
echo "$pkg" >"$cache/kernel/package"
echo "$stamp" >"$cache/ready"
echo "$cache"
