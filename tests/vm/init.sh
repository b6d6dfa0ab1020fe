#!/bin/sh
# /init of the test VM's initramfs (busybox). Mounts the host's root read-only
# and the run directory writable, both over 9p, runs the run directory's job
# inside the host root and powers off. The job's exit status goes to
# <run dir>/status; the host reads it after QEMU ends.
# The kernel command line sets mg_run (the run directory's host path) and
# mg_keep (colon-separated host paths the job reads or writes).
export PATH=/bin

fail() {
  echo "vm init: $*" >/dev/console
  poweroff -f
}

mount -t proc proc /proc
mount -t sysfs sysfs /sys
mount -t devtmpfs devtmpfs /dev
# A module that does not fit the CPU (crc32c-intel without SSE4.2) fails to
# load; its generic alternative is in the list too.
while read -r m; do
  insmod "/modules/$m" 2>/dev/null
done </modules/order

# A large msize and cached reads keep the read-only root fast; the run
# directory is written through so nothing is lost at power-off.
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000,cache=loose,ro hostroot /newroot ||
  fail "cannot mount the host root"

r=/newroot
mount -t proc proc $r/proc
mount -t sysfs sysfs $r/sys
mount -t devtmpfs devtmpfs $r/dev
mkdir -p $r/dev/pts $r/dev/shm 2>/dev/null
mount -t devpts devpts $r/dev/pts 2>/dev/null
# What udev would add: bash's process substitution needs /dev/fd.
ln -s /proc/self/fd $r/dev/fd
ln -s /proc/self/fd/0 $r/dev/stdin
ln -s /proc/self/fd/1 $r/dev/stdout
ln -s /proc/self/fd/2 $r/dev/stderr
# A checkout or build directory below one of the tmpfs mounts that follow
# (/tmp/src, say) would vanish under it: mg_keep lists the host paths the job
# needs, and those below a tmpfs come back as bind mounts of the host's view.
i=0
for p in $(echo "$mg_keep" | tr ':' ' '); do
  case "$p" in /tmp/* | /run/* | /var/tmp/* | /var/lib/* | /var/log/*) ;; *) continue ;; esac
  i=$((i + 1))
  mkdir -p "/keep/$i" && mount -o bind "$r$p" "/keep/$i" || fail "cannot hold $p"
done
for d in tmp run var/tmp var/lib var/log dev/shm; do
  mount -t tmpfs tmpfs "$r/$d" || fail "cannot mount tmpfs on /$d"
done
i=0
for p in $(echo "$mg_keep" | tr ':' ' '); do
  case "$p" in /tmp/* | /run/* | /var/tmp/* | /var/lib/* | /var/log/*) ;; *) continue ;; esac
  i=$((i + 1))
  mkdir -p "$r$p" && mount -o bind "/keep/$i" "$r$p" || fail "cannot bind $p"
done

# Mounted last and at its host path, so the job finds it where the host put
# it, even below one of the tmpfs mounts above.
[ -n "$mg_run" ] || fail "no mg_run on the kernel command line"
mkdir -p "$r$mg_run" 2>/dev/null
mount -t 9p -o trans=virtio,version=9p2000.L,msize=512000 results "$r$mg_run" ||
  fail "cannot mount the run directory $mg_run"

chroot $r /bin/sh "$mg_run/job" >"$r$mg_run/guest.log" 2>&1
echo $? >"$r$mg_run/status"
sync
umount "$r$mg_run"
poweroff -f
