#!/usr/bin/env bash
# systemd-analyze verify accepts the service unit without a single complaint
# (it exits 0 on unknown keys and bad values, so any output fails the test),
# with ExecStart pointing at the built daemon and man:marrowgate(8) resolving
# to the page of this tree.
#   unit_verify_test.sh <source dir> <built daemon>
source "$(dirname "$0")/lib.sh"
src=$1 daemon=$2
command -v systemd-analyze >/dev/null || skip "systemd-analyze is not installed"
command -v man >/dev/null || skip "man is not installed (needed for Documentation=)"
[[ -x $daemon ]] || fail "the daemon $daemon has not been built"
make_tmp

unit=$src/packaging/marrowgate.service
grep -q '^ExecStart=/usr/sbin/marrowgate ' "$unit" || fail "ExecStart does not run /usr/sbin/marrowgate"
grep -q '^ExecStartPre=/usr/sbin/marrowgate -check-config ' "$unit" ||
  fail "ExecStartPre does not check the configuration"
grep -q '^Type=notify$' "$unit" || fail "the unit is not Type=notify"
grep -q '^WatchdogSec=' "$unit" || fail "the unit sets no WatchdogSec"
sed "s|^\(ExecStart\(Pre\)\?\)=/usr/sbin/marrowgate |\1=$daemon |" "$unit" >"$tmp/marrowgate.service"
mkdir -p "$tmp/man/man8"
cp "$src/packaging/marrowgate.8" "$tmp/man/man8/"

status=0
MANPATH=$tmp/man SYSTEMD_LOG_COLOR=0 systemd-analyze verify "$tmp/marrowgate.service" \
  >"$tmp/out" 2>&1 || status=$?
((status == 0)) && [[ ! -s $tmp/out ]] ||
  fail "systemd-analyze verify (status $status):$(sed 's/^/ /' "$tmp/out")"
echo "unit ok"
