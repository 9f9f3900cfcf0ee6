#!/bin/busybox sh
# The booted guest's first program: loads the modules of the disk, its file
# system and the virtio serial ports (Debian's kernel has them as modules),
# mounts /dev/vda and hands over to its systemd.
/bin/busybox mount -t devtmpfs devtmpfs /dev
/bin/busybox mount -t proc proc /proc
/bin/busybox mount -t sysfs sysfs /sys
exec </dev/console >/dev/console 2>&1

fail() {
  echo "initramfs: $*"
  /bin/busybox poweroff -f
}

while read -r module; do
  /bin/busybox insmod "/lib/modules/$module.ko" || fail "insmod $module failed"
done </lib/modules/load

n=0
until [ -b /dev/vda ]; do
  n=$((n + 1))
  [ $n -lt 100 ] || fail "no /dev/vda"
  /bin/busybox sleep 0.1
done
/bin/busybox mkdir -p /newroot
/bin/busybox mount -t ext4 -o rw /dev/vda /newroot || fail "cannot mount /dev/vda"
/bin/busybox umount /proc /sys
/bin/busybox mount --move /dev /newroot/dev
exec /bin/busybox switch_root /newroot /sbin/init
