#!/usr/bin/env bash
# Builds the Debian 12 tree the system test boots: debootstrap minbase with
# systemd, Debian's kernel and the daemon's run-time libraries, so the guest
# installs the package without a network. Made once; a finished tree (marked
# by its stamp) is reused. Also copies the kernel and initramfs out of it for
# QEMU's -kernel/-initrd.
#   make_image.sh <image dir>
# MG_DEBIAN_MIRROR overrides the mirror (default: the first Debian archive in
# this machine's apt sources).
source "$(dirname "$0")/../packaging/lib.sh"
dir=$1
here=$(cd "$(dirname "$0")" && pwd)

# The stamp names what the tree was built from; a change of the list or of
# the guest-side driver builds it again.
packages=(
  systemd systemd-sysv udev kmod iproute2 nftables linux-image-amd64
  libmnl0 libyaml-cpp0.7 libboost-json1.81.0 libpq5 libfmt9
  curl jq
)
stamp_text="bookworm minbase ${packages[*]} $(cat "$here/guest/mg-systest" "$here/guest/mg-systest.service" | sha256sum)"
if [[ -f $dir/stamp && $(cat "$dir/stamp") == "$stamp_text" ]]; then
  echo "image tree is up to date: $dir/rootfs"
  exit 0
fi

((EUID == 0)) || skip "needs root (debootstrap)"
command -v debootstrap >/dev/null || skip "debootstrap is not installed (scripts/install-deps.sh --system)"

mirror=${MG_DEBIAN_MIRROR:-}
if [[ -z $mirror ]]; then
  # One-line (deb URI suite ...) and deb822 (URIs: ...) sources alike.
  mirror=$(cat /etc/apt/sources.list /etc/apt/sources.list.d/*.list /etc/apt/sources.list.d/*.sources 2>/dev/null |
    awk '/^deb / { for (i = 2; i <= NF; i++) if ($i ~ /^[a-z+]+:\/\//) print $i }
         /^URIs:/ { for (i = 2; i <= NF; i++) print $i }' |
    grep -E '/debian/?$' | head -n1 || true)
  mirror=${mirror:-http://deb.debian.org/debian}
fi

rm -rf "$dir/rootfs" "$dir/rootfs.new" "$dir/stamp"
mkdir -p "$dir"
root=$dir/rootfs.new
started=$SECONDS
echo "debootstrap bookworm from $mirror into $root"
debootstrap --variant=minbase --include="$(IFS=,; echo "${packages[*]}")" \
  bookworm "$root" "$mirror" >"$dir/debootstrap.log" 2>&1 ||
  { tail -n 30 "$dir/debootstrap.log" >&2; fail "debootstrap failed (log: $dir/debootstrap.log)"; }

# The disk is a bare ext4 file system on /dev/vda, no partition table.
echo '/dev/vda / ext4 rw,errors=remount-ro 0 1' >"$root/etc/fstab"
echo mg-system >"$root/etc/hostname"
echo '127.0.1.1 mg-system' >>"$root/etc/hosts"
# No network in the guest: nothing to fetch, nothing to wait for.
rm -f "$root"/etc/apt/sources.list "$root"/etc/apt/sources.list.d/*
ln -sf /dev/null "$root/etc/systemd/system/systemd-timesyncd.service"
ln -sf /dev/null "$root/etc/systemd/system/apt-daily.timer"
ln -sf /dev/null "$root/etc/systemd/system/apt-daily-upgrade.timer"
# The virtio NIC is the subscriber trunk, named as on a router.
mkdir -p "$root/etc/systemd/network"
cat >"$root/etc/systemd/network/10-custs.link" <<'LINK'
[Match]
MACAddress=52:54:00:6d:67:01
[Link]
Name=custs
LINK

install -m 0755 "$here/guest/mg-systest" "$root/usr/local/sbin/mg-systest"
install -m 0644 "$here/guest/mg-systest.service" "$root/etc/systemd/system/mg-systest.service"
ln -sf /etc/systemd/system/mg-systest.service "$root/etc/systemd/system/multi-user.target.wants/mg-systest.service"
apt-get clean -o RootDir="$root" 2>/dev/null || rm -f "$root"/var/cache/apt/archives/*.deb

kernel=$(ls "$root"/boot/vmlinuz-* | sort -V | tail -n1)
initrd=$root/boot/initrd.img-${kernel##*/vmlinuz-}
[[ -f $kernel && -f $initrd ]] || fail "no kernel or initramfs in $root/boot"
cp "$kernel" "$dir/vmlinuz"
cp "$initrd" "$dir/initrd.img"
mv "$root" "$dir/rootfs"
echo "$stamp_text" >"$dir/stamp"
echo "image tree made in $((SECONDS - started)) s: $dir/rootfs"
