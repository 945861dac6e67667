#!/bin/bash
# The test machine's second stage, its PID 1 on the host's root: the rest of what programs
# expect of a running system, a modprobe that finds the kernel's modules (the kernel asks it
# for the sequencer's MIDI driver when a USB MIDI device appears), then the command that
# tools/vm/run.sh wrote into the ctl share; its exit code goes back there, and the machine
# switches itself off.
ctl=/run/surfmix-vm/ctl
mkdir -p /dev/pts /dev/shm
mount -t devpts -o gid=5,mode=620,ptmxmode=666 devpts /dev/pts
mount -t tmpfs -o mode=1777 tmpfs /dev/shm
ln -sf /proc/self/fd /dev/fd
mount -t tmpfs -o mode=755 tmpfs /sys/fs/cgroup 2>/dev/null || true

cat >/run/surfmix-vm/bin/modprobe <<'WRAP'
#!/bin/sh
exec /usr/sbin/modprobe -d /run/surfmix-vm/kernel "$@"
WRAP
chmod 755 /run/surfmix-vm/bin/modprobe
echo /run/surfmix-vm/bin/modprobe >/proc/sys/kernel/modprobe

export PATH=/run/surfmix-vm/bin:/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin
export HOME=/root TERM=dumb LANG=C.UTF-8 TMPDIR=/tmp
cd /root
bash "$ctl/command" >"$ctl/output" 2>&1 </dev/null
echo $? >"$ctl/rc.tmp"
mv "$ctl/rc.tmp" "$ctl/rc"
sync
echo o >/proc/sysrq-trigger
sleep 30
