#!/usr/bin/env bash
# The package's control data and files: the declared dependencies cover every
# shared library the daemon needs, the maintainer scripts are there, the files
# are the install tree's, and the packaged daemon runs.
#   deb_contents_test.sh <source dir> <deb dir> <built daemon> <version>
source "$(dirname "$0")/lib.sh"
src=$1 out=$2 daemon=$3 version=$4
deb=$(echo "$out"/marrowgate_*.deb)
[[ -f $deb ]] || fail "no package in $out"
make_tmp

field() { dpkg-deb -f "$deb" "$1"; }
[[ $(field Package) == marrowgate ]] || fail "Package: $(field Package)"
[[ $(field Version) == "$version" || $(field Version) == "$version"-* ]] ||
  fail "Version $(field Version) is not $version[-<revision>]"
[[ $(field Architecture) == "$(dpkg --print-architecture)" ]] || fail "Architecture: $(field Architecture)"
[[ $(field Recommends) == *nftables* ]] || fail "Recommends lacks nftables: $(field Recommends)"
[[ $(field Suggests) == *radvd* ]] || fail "Suggests lacks radvd: $(field Suggests)"

# Every library the daemon names (NEEDED) must come from a package in Depends.
# The package owning a library is asked of dpkg; with the merged /usr it may
# be registered under /lib or /usr/lib.
depends=$(field Depends)
mapfile -t needed < <(objdump -p "$daemon" | awk '$1 == "NEEDED" { print $2 }')
((${#needed[@]} > 0)) || fail "objdump found no NEEDED entries in $daemon"
for soname in "${needed[@]}"; do
  path=$(ldd "$daemon" | awk -v so="$soname" '$1 == so && $2 == "=>" { print $3 }')
  [[ -n $path ]] || fail "ldd does not resolve $soname"
  owner=""
  for candidate in "$path" "/usr${path#/usr}" "${path#/usr}" "$(readlink -f "$path")"; do
    owner=$(dpkg -S "$candidate" 2>/dev/null | sed -n "1s/:.*//p") && [[ -n $owner ]] && break
  done
  [[ -n $owner ]] || fail "no installed package owns $path ($soname)"
  [[ ", $depends," == *", $owner "* || ", $depends," == *", $owner,"* ]] ||
    fail "$soname comes from $owner, which Depends does not name: $depends"
done

# Maintainer scripts, executable.
dpkg-deb -e "$deb" "$tmp/control"
for script in postinst prerm postrm; do
  [[ -x $tmp/control/$script ]] || fail "maintainer script $script missing or not executable"
  cmp -s "$tmp/control/$script" "$src/packaging/debian/$script" || fail "$script differs from packaging/debian/$script"
done

# Files: exactly the install tree, owned by root.
actual=$(dpkg-deb -c "$deb" | awk '$1 !~ /^d/ { sub(/^\.\//, "", $6); print $6 }' | LC_ALL=C sort)
expected=$(expected_files "$src")
[[ $actual == "$expected" ]] ||
  fail "packaged files differ:$(diff <(echo "$expected") <(echo "$actual") | sed 's/^/ /')"
owners=$(dpkg-deb -c "$deb" | awk '{ print $2 }' | sort -u)
[[ $owners == root/root ]] || fail "files not owned by root/root: $owners"

dpkg-deb -x "$deb" "$tmp/root"
check_version_line "$tmp/root/usr/sbin/marrowgate" "$version"
exec_start=$(sed -n 's/^ExecStart=\([^ ]*\).*/\1/p' "$tmp/root/usr/lib/systemd/system/marrowgate.service")
[[ -x $tmp/root$exec_start ]] || fail "the unit's ExecStart $exec_start is not in the package"

echo "package ok: $(basename "$deb")"
