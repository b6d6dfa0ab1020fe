#!/usr/bin/env bash
# The install rules put every file under the prefix, also with DESTDIR, and
# the installed daemon runs.
#   install_test.sh <source dir> <build dir> <version>
source "$(dirname "$0")/lib.sh"
src=$1 build=$2 version=$3
make_tmp

dest=$tmp/dest
DESTDIR=$dest cmake --install "$build" --prefix /usr >"$tmp/install.log" 2>&1 ||
  { cat "$tmp/install.log" >&2; fail "cmake --install failed"; }

# An absolute destination would land beside usr/ instead of inside it.
outside=$(cd "$dest" && find . -mindepth 1 -maxdepth 1 ! -name usr)
[[ -z $outside ]] || fail "installed outside the prefix: $outside"

actual=$(cd "$dest" && find . -type f -printf '%P\n' | LC_ALL=C sort)
expected=$(expected_files "$src")
[[ $actual == "$expected" ]] ||
  fail "installed files differ:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/ /')"

[[ -x $dest/usr/sbin/marrowgate ]] || fail "the daemon is not executable"
check_version_line "$dest/usr/sbin/marrowgate" "$version"

gzip -dc "$dest/usr/share/man/man8/marrowgate.8.gz" | cmp -s - "$src/packaging/marrowgate.8" ||
  fail "installed manual page differs from packaging/marrowgate.8"
cmp -s "$dest/usr/share/marrowgate/sql/lease-events.sql" "$src/packaging/sql/lease-events.sql" ||
  fail "installed lease-events.sql differs from the source"
echo "install tree ok"
