#!/usr/bin/env bash
# Installs, upgrades, removes and purges the package with the real dpkg in a
# throwaway copy of this system: a private mount namespace with an overlay
# over / whose writes land on a tmpfs, so the host is never changed. The
# system's installed packages stand in for a Debian 12 with the dependencies,
# so dpkg also checks Depends. A running systemd is simulated by
# /run/systemd/system and a systemctl that records the calls needing a
# service manager (and passes the offline ones, like preset, to the real one).
#   deb_install_test.sh <deb dir>
source "$(dirname "$0")/lib.sh"

if [[ ${1:-} != --inside ]]; then
  out=$1
  ((EUID == 0)) || skip "needs root (mount namespace, overlay, dpkg)"
  for tool in unshare chroot dpkg findmnt; do
    command -v "$tool" >/dev/null || skip "$tool is not installed"
  done
  deb=$(echo "$out"/marrowgate_*.deb)
  [[ -f $deb ]] || fail "no package in $out"
  make_tmp
  status=0
  unshare --mount --propagation private "$0" --inside "$deb" "$tmp" || status=$?
  exit "$status"
fi

deb=$2 tmp=$3
root=$tmp/root
mount -t tmpfs tmpfs "$tmp"
mkdir "$tmp/upper" "$tmp/work" "$root"
mount -t overlay overlay -o "lowerdir=/,upperdir=$tmp/upper,workdir=$tmp/work" "$root" ||
  skip "cannot mount an overlay over /"
# Nothing below may run dpkg outside the overlay.
[[ $(findmnt -n -o FSTYPE "$root") == overlay ]] || fail "$root is not the overlay"
mount -t proc proc "$root/proc"
mount --rbind /dev "$root/dev"
mount -t tmpfs tmpfs "$root/run"
mount -t tmpfs tmpfs "$root/tmp"

in_root() {
  chroot "$root" env -i PATH=/usr/local/sbin:/usr/local/bin:/usr/sbin:/usr/bin:/sbin:/bin \
    LC_ALL=C DEBIAN_FRONTEND=noninteractive "$@"
}
in_root dpkg-query -W dpkg >/dev/null 2>&1 || skip "the dpkg database is not visible through the overlay"

# A clean slate inside the copy; man-db's index update only costs time.
in_root sh -c 'dpkg-query -W marrowgate >/dev/null 2>&1 && dpkg --purge marrowgate >/dev/null' || true
rm -rf "$root/etc/marrowgate" "$root/var/lib/marrowgate" "$root/var/lib/systemd/deb-systemd-helper-enabled"/*marrowgate*
rm -f "$root/var/lib/man-db/auto-update"
cp "$deb" "$root/tmp/marrowgate.deb"

log=/tmp/service-manager.log
for tool in systemctl deb-systemd-invoke; do
  cat >"$root/usr/local/sbin/$tool" <<SHIM
#!/bin/sh
echo "$tool \$*" >>$log
case " \$* " in
  *" daemon-reload "*|*start*|*" stop "*|*" reload "*) exit 0 ;;
esac
[ "$tool" = systemctl ] && exec /usr/bin/systemctl "\$@"
exit 0
SHIM
  chmod 0755 "$root/usr/local/sbin/$tool"
done

wants=/etc/systemd/system/multi-user.target.wants/marrowgate.service
calls() { cat "$root$log" 2>/dev/null || true; }
dpkg_do() {
  : >"$root$log"
  in_root dpkg "$@" >"$tmp/dpkg.log" 2>&1 || fail "dpkg $*:$(sed 's/^/ /' "$tmp/dpkg.log")"
}
is_enabled() { [[ -L $root$wants && $(readlink "$root$wants") == */systemd/system/marrowgate.service ]]; }

# First installation with systemd running: directories made, unit enabled
# and started (the unit's condition keeps it down without a configuration).
mkdir -p "$root/run/systemd/system"
dpkg_do -i /tmp/marrowgate.deb
for dir in /etc/marrowgate /var/lib/marrowgate; do
  [[ -d $root$dir && $(stat -c %a "$root$dir") == 755 ]] || fail "$dir missing or not mode 0755"
done
is_enabled || fail "the unit is not enabled after installation"
[[ -x $root/usr/sbin/marrowgate ]] || fail "the daemon is not installed"
grep -q 'daemon-reload' "$root$log" || fail "no daemon-reload after installation: $(calls)"
[[ $(grep 'start' "$root$log") == 'deb-systemd-invoke start marrowgate.service' ]] ||
  fail "installation did not start the daemon once: $(calls)"

# Upgrade (the same version again): restarted, and the enablement stays.
dpkg_do -i /tmp/marrowgate.deb
[[ $(grep 'start' "$root$log") == 'deb-systemd-invoke restart marrowgate.service' ]] ||
  fail "upgrade did not restart the daemon once: $(calls)"
is_enabled || fail "the upgrade lost the enablement"

# The operator's configuration and the daemon's state.
echo 'api_enabled: true' >"$root/etc/marrowgate/config.yaml"
echo '{}' >"$root/var/lib/marrowgate/registry.json"

# Removal stops the daemon, masks the unit and keeps configuration and state.
dpkg_do -r marrowgate
grep -q '^deb-systemd-invoke stop marrowgate.service$' "$root$log" || fail "removal did not stop the daemon: $(calls)"
[[ ! -e $root/usr/sbin/marrowgate ]] || fail "the daemon is still there after removal"
[[ $(readlink "$root/etc/systemd/system/marrowgate.service") == /dev/null ]] || fail "the unit is not masked after removal"
[[ -f $root/etc/marrowgate/config.yaml && -f $root/var/lib/marrowgate/registry.json ]] ||
  fail "removal deleted configuration or state"

# Installing over the removed package lifts the mask and starts the daemon
# again (dpkg passes the removed version, so it is a restart).
dpkg_do -i /tmp/marrowgate.deb
[[ ! -L $root/etc/systemd/system/marrowgate.service ]] || fail "the mask stayed after reinstallation"
is_enabled || fail "the unit is not enabled after reinstallation"
[[ $(grep 'start' "$root$log") == 'deb-systemd-invoke restart marrowgate.service' ]] ||
  fail "reinstallation did not start the daemon: $(calls)"

# Purge drops the state and the enablement, but not the operator's files.
dpkg_do -P marrowgate
[[ ! -e $root/var/lib/marrowgate ]] || fail "purge left /var/lib/marrowgate"
[[ -f $root/etc/marrowgate/config.yaml ]] || fail "purge deleted the operator's configuration"
[[ ! -L $root$wants && ! -L $root/etc/systemd/system/marrowgate.service ]] ||
  fail "purge left the enablement or the mask"

# Without systemd (a chroot, a container): installation enables the unit and
# calls no service manager; a purge of an untouched installation leaves nothing.
rm -rf "$root/run/systemd/system" "$root/etc/marrowgate"
dpkg_do -i /tmp/marrowgate.deb
is_enabled || fail "the unit is not enabled when installed without systemd"
! grep -qvE '^systemctl --root=/ --system --preset-mode=enable-only preset marrowgate.service$' "$root$log" ||
  fail "a service manager was called without systemd: $(calls)"
dpkg_do -P marrowgate
for path in /etc/marrowgate /var/lib/marrowgate "$wants" /etc/systemd/system/marrowgate.service; do
  [[ ! -e $root$path && ! -L $root$path ]] || fail "purge left $path"
done
echo "install, upgrade, remove and purge ok"
