#!/usr/bin/env bash
# Builds the Debian package from the current build tree into <out dir>, as
# `make package` does, for the tests that inspect and install it.
#   deb_build.sh <build dir> <out dir>
source "$(dirname "$0")/lib.sh"
build=$1 out=$2
command -v dpkg-deb >/dev/null || skip "dpkg-deb is not installed"
rm -rf "$out"
mkdir -p "$out"
cpack --config "$build/CPackConfig.cmake" -G DEB -B "$out" >"$out/cpack.log" 2>&1 ||
  { cat "$out/cpack.log" >&2; fail "cpack failed"; }
debs=("$out"/*.deb)
((${#debs[@]} == 1)) && [[ -f ${debs[0]} ]] || fail "expected one .deb in $out, found: ${debs[*]}"
echo "built ${debs[0]##*/}"
