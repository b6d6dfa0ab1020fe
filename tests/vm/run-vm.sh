#!/usr/bin/env bash
# Boots Debian's own kernel under QEMU (TCG) with this machine's root as the
# guest's read-only root, runs one guest script there and reports its result.
#
#   run-vm.sh [--cpu MODEL] [--timeout SECONDS] <guest script> [args...]
#
# The kernel package, the uncompressed kernel and the initramfs are cached
# under $MARROWGATE_VM_CACHE (default build/vm), so a second run costs only
# the boot. Exits with the guest script's status, 77 when the tier cannot run
# here (not root, no QEMU, no kernel package). The run directory (logs,
# captures) is removed after a pass unless MARROWGATE_VM_KEEP is set.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
cache=${MARROWGATE_VM_CACHE:-$here/../../build/vm}
cpu=max
limit=420

while (($#)); do
  case $1 in
    --cpu) cpu=$2; shift 2 ;;
    --timeout) limit=$2; shift 2 ;;
    *) break ;;
  esac
done
(($#)) || { echo "usage: run-vm.sh [--cpu MODEL] [--timeout SECONDS] <guest script> [args...]" >&2; exit 2; }
script=$(realpath "$1")
shift

skip() {
  echo "SKIPPED: $*" >&2
  exit 77
}

[[ $(id -u) -eq 0 ]] || skip "the VM tier needs root (the guest reads the whole root file system)"
command -v qemu-system-x86_64 >/dev/null ||
  skip "qemu-system-x86_64 is not installed (scripts/install-deps.sh installs qemu-system-x86)"
busybox=$(command -v busybox || true)
if [[ -z $busybox || $(readelf -l "$busybox" 2>/dev/null) == *INTERP* ]]; then
  skip "no static busybox for the initramfs (scripts/install-deps.sh installs busybox-static)"
fi
for tool in apt-get apt-cache dpkg depmod modprobe readelf xz; do
  command -v $tool >/dev/null || skip "$tool is missing"
done

mkdir -p "$cache"
cache=$(realpath "$cache")

# One preparation at a time: the VM tests of one build share the cache.
exec 9>"$cache/lock"
flock 9

# --- kernel --------------------------------------------------------------
pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ && !p {print $2; p = 1}')
if [[ -z $pkg ]]; then
  apt-get update -q >&2 || true
  pkg=$(apt-cache depends linux-image-amd64 2>/dev/null | awk '/Depends: linux-image-[0-9]/ && !p {print $2; p = 1}')
fi
[[ -n $pkg ]] || skip "apt knows no linux-image-amd64 package"
kver=${pkg#linux-image-}
kdir="$cache/$pkg"
if [[ ! -f $kdir/ready ]]; then
  echo "preparing $pkg in $kdir" >&2
  rm -rf "$kdir"
  mkdir -p "$kdir/deb"
  # apt's sandbox user may not be able to write into the build tree.
  if ! (cd "$kdir/deb" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2); then
    apt-get update -q >&2 || true
    (cd "$kdir/deb" && apt-get download -q -o APT::Sandbox::User=root "$pkg" >&2) ||
      skip "cannot download $pkg"
  fi
  dpkg -x "$kdir"/deb/*.deb "$kdir/root"
  depmod -b "$kdir/root" "$kver"
  "$here/extract-vmlinux.sh" "$kdir/root/boot/vmlinuz-$kver" "$kdir/vmlinux"
  rm -rf "$kdir/deb"
  touch "$kdir/ready"
  # Kernels that the package no longer points to, and their initramfs.
  find "$cache" -maxdepth 1 \( -name 'linux-image-*' -o -name 'initramfs-*' \) \
    ! -name "$pkg" -exec rm -rf {} +
fi

# --- initramfs -----------------------------------------------------------
# Rebuilt when /init, this script (the module list) or the kernel changes.
stamp=$(cat "$here/init.sh" "$0" <(echo "$pkg") | sha256sum | cut -c1-16)
initrd="$cache/initramfs-$stamp.cpio"
if [[ ! -f $initrd ]]; then
  echo "building $initrd" >&2
  tree=$(mktemp -d "$cache/initramfs.XXXXXX")
  mkdir -p "$tree"/{bin,proc,sys,dev,newroot,modules}
  cp "$busybox" "$tree/bin/busybox"
  for applet in sh mount umount insmod chroot poweroff mkdir sync cat echo ln; do
    ln -s busybox "$tree/bin/$applet"
  done
  cp "$here/init.sh" "$tree/init"
  chmod 755 "$tree/init"
  # Module files in load order, each once.
  for m in virtio_pci 9pnet_virtio 9p 8021q veth nf_tables; do
    modprobe -d "$kdir/root" -S "$kver" --show-depends "$m" | awk '$1 == "insmod" {print $2}'
  done | awk '!seen[$0]++' | while read -r ko; do
    cp "$ko" "$tree/modules/"
    basename "$ko" >>"$tree/modules/order"
  done
  (cd "$tree" && find . | busybox cpio -o -H newc --quiet) >"$initrd.tmp"
  mv "$initrd.tmp" "$initrd"
  rm -rf "$tree"
fi
flock -u 9

# --- run -----------------------------------------------------------------
run=$(mktemp -d "$cache/run-$cpu.XXXXXX")
{
  echo "cd /"
  echo "export PATH=/usr/sbin:/usr/bin:/sbin:/bin"
  printf 'export MG_RUN=%q\n' "$run"
  printf 'exec /bin/bash %q' "$script"
  printf ' %q' "$@"
  echo
} >"$run/job"

# The paths the job reaches on the host: the source tree, the cache and any
# path argument. The kernel command line splits on blanks, so a path with
# one is left out (and only matters below a tmpfs in the guest).
keep=""
for p in "$here/../.." "$cache" "$script" "$@"; do
  [[ -e $p ]] || continue
  p=$(realpath "$p")
  [[ -d $p ]] || p=$(dirname "$p")
  [[ $p == *[[:space:]]* ]] && continue
  covered=no
  IFS=: read -ra kept <<<"$keep"
  for k in "${kept[@]}"; do [[ $p == "$k" || $p == "$k"/* ]] && covered=yes; done
  [[ $covered == yes ]] || keep+="${keep:+:}$p"
done

echo "booting $pkg with -cpu $cpu; results in $run" >&2
start=$(date +%s)
set +e
timeout --kill-after=10 "$limit" qemu-system-x86_64 \
  -accel tcg -smp 1 -cpu "$cpu" -m 1024 -nographic -no-reboot -nic none \
  -kernel "$kdir/vmlinux" -initrd "$initrd" \
  -append "console=ttyS0 quiet panic=-1 mg_run=$run mg_keep=$keep" \
  -virtfs local,path=/,mount_tag=hostroot,security_model=none,readonly=on,multidevs=remap \
  -virtfs "local,path=$run,mount_tag=results,security_model=none" \
  </dev/null >"$run/console.log" 2>&1
qemu_status=$?
set -e
echo "QEMU ran $(($(date +%s) - start)) s" >&2

status=$(cat "$run/status" 2>/dev/null || true)
if [[ $qemu_status -eq 124 || $qemu_status -eq 137 ]]; then
  echo "FAILED: the guest did not power off within $limit s" >&2
  status=1
elif [[ -z $status ]]; then
  echo "FAILED: the guest wrote no result (QEMU status $qemu_status)" >&2
  status=1
fi
# The guest's own account of its checks, pass or fail.
cat "$run/guest.log" >&2 2>/dev/null
if [[ $status -ne 0 ]]; then
  for f in "$run"/console.log "$run"/daemon*.log "$run"/ra-*.txt; do
    [[ -f $f ]] || continue
    echo "----- ${f#"$run"/} (last 200 lines)" >&2
    tail -n 200 "$f" >&2
  done
  echo "FAILED with status $status; everything is in $run" >&2
  exit "$status"
fi
[[ -n ${MARROWGATE_VM_KEEP:-} ]] || rm -rf "$run"
exit 0
