#!/usr/bin/env bash
# The full-system reboot test. A fresh disk made from the cached Debian 12
# tree boots under QEMU; the first boot installs the package that
# `make package` built, configures it and creates VLAN and QinQ subscribers
# with routes and neighbours, then powers off. A second QEMU boots the same
# disk and checks that the daemon, started by the shipped unit, restored
# them, fills the nftables set and sends router advertisements. The guest
# side is guest_test.sh, reached over a 9p share that also carries its logs
# back. The trunk is a virtio NIC on an otherwise empty QEMU hub; its frames
# are captured on the host side, where the advertisements are counted.
#   reboot_test.sh <source dir> <build dir> <image dir>
# MG_SYSTEM_BOOT_TIMEOUT: seconds one boot may take (default 1800; a boot takes
# minutes under TCG on a loaded machine).
source "$(dirname "$0")/../packaging/lib.sh"
src=$1 build=$2 images=$3
here=$src/tests/system
boot_timeout=${MG_SYSTEM_BOOT_TIMEOUT:-1800}

((EUID == 0)) || skip "needs root (mkfs of the guest tree)"
for tool in qemu-system-x86_64 mkfs.ext4 od; do
  command -v "$tool" >/dev/null || skip "$tool is not installed (scripts/install-deps.sh --system)"
done
[[ -f $images/stamp && -d $images/rootfs ]] || fail "no guest tree in $images (tests/system/make_image.sh)"
deb=$(ls -t "$build"/marrowgate_*.deb 2>/dev/null | head -n1)
[[ -f $deb ]] || fail "no package in $build (make package)"

run=$images/run-$$
share=$run/share
mkdir -p "$share"
# The disk is large and worth nothing afterwards; the logs stay for a look.
trap 'rm -f "$run/disk.img"' EXIT
cp "$deb" "$here/guest_test.sh" "$share/"
echo "package $(basename "$deb"), run directory $run"

declare -A took
# Called with || so that errexit stays off inside.
timed() {
  local name=$1 start=$SECONDS status=0
  shift
  "$@" || status=$?
  took[$name]=$((SECONDS - start))
  return $status
}

# A bare ext4 file system filled from the tree (no loop device, no mount).
make_disk() {
  truncate -s 3G "$run/disk.img" &&
    mkfs.ext4 -q -F -L mg-root -d "$images/rootfs" "$run/disk.img" >"$run/mkfs.log" 2>&1
}
timed disk make_disk || fail "mkfs.ext4 -d failed:$(sed 's/^/ /' "$run/mkfs.log")"

# One QEMU run per boot: the guest powers off at the end of its stage.
boot() {
  local stage=$1
  timeout --kill-after=10 "$boot_timeout" qemu-system-x86_64 \
    -accel tcg -smp 1 -cpu max -m 1024 -nographic -no-reboot -nic none \
    -kernel "$images/vmlinuz" -initrd "$images/initrd.img" \
    -append "root=/dev/vda rw console=ttyS0 quiet panic=1 mg.stage=$stage" \
    -drive "file=$run/disk.img,format=raw,if=virtio" \
    -virtfs "local,path=$share,mount_tag=mgtest,security_model=none,id=mgtest" \
    -netdev hubport,id=trunk,hubid=0 \
    -device virtio-net-pci,netdev=trunk,mac=52:54:00:6d:67:01,romfile= \
    -object "filter-dump,id=capture,netdev=trunk,file=$run/$stage.pcap" \
    </dev/null >"$run/console-$stage.log" 2>&1
}

status=0
booted=()
for stage in install check; do
  echo "=== boot: $stage"
  qemu_status=0
  timed "$stage" boot "$stage" || qemu_status=$?
  booted+=("$stage")
  if [[ -f $share/$stage.log ]]; then
    cat "$share/$stage.log"
  else
    echo "no log from the guest; console:"
    tail -n 40 "$run/console-$stage.log"
  fi
  ((qemu_status == 0)) || { echo "FAIL QEMU exited with status $qemu_status (124: timed out)"; status=1; break; }
  [[ $(cat "$share/$stage.status" 2>/dev/null) == 0 ]] || status=1
  # The second boot is only worth its minutes after a complete first one.
  ((status == 0)) || break
done

# What left the trunk, seen from outside the guest.
echo "=== advertisements on the wire"
for stage in "${booted[@]}"; do
  [[ -s $run/$stage.pcap ]] || continue
  bash "$here/ra_frames.sh" "$run/$stage.pcap" | sort | uniq -c | sed "s/^/info $stage: /"
done
if [[ -f $share/check.status ]]; then
  # Every subscriber interface, by its tag stack, after the reboot.
  for tags in 8100/100 88a8/200 88a8/200,8100/20 8100/300 8100/300,8100/30; do
    if bash "$here/ra_frames.sh" "$run/check.pcap" | grep -q "^$tags "; then
      echo "ok   an advertisement left with tags $tags after the reboot"
    else
      echo "FAIL no advertisement left with tags $tags after the reboot"
      status=1
    fi
  done
fi

echo "timings: disk ${took[disk]:-?}s, first boot ${took[install]:-?}s, second boot ${took[check]:-?}s"
((status == 0)) || fail "system test failed; logs in $run"
rm -rf "$run"
echo "system test passed"
