#!/usr/bin/env bash
# apt can install the package on a minimal Debian system: the packages of
# priority required and the Essential ones, with their dependencies, taken
# from this system's dpkg status; everything else must come from the archive
# in the apt lists. Only simulated, nothing is downloaded or installed.
#   deb_resolve_test.sh <deb dir>
source "$(dirname "$0")/lib.sh"
out=$1
for tool in apt-get apt-cache dpkg-query; do
  command -v "$tool" >/dev/null || skip "$tool is not installed"
done
deb=$(echo "$out"/marrowgate_*.deb)
[[ -f $deb ]] || fail "no package in $out"
# Archive entries carry a Filename; the dpkg status alone does not.
apt-cache show libmnl0 2>/dev/null | grep '^Filename:' >/dev/null ||
  skip "the apt lists hold no archive (run apt-get update)"
make_tmp

mapfile -t base < <(dpkg-query -W -f '${Package} ${Priority} ${Essential}\n' |
  awk '$2 == "required" || $3 == "yes" { print $1 }')
((${#base[@]} > 0)) || fail "no required packages found"
apt-cache depends --recurse --installed --no-recommends --no-suggests --no-conflicts \
  --no-breaks --no-replaces --no-enhances "${base[@]}" 2>/dev/null |
  grep -E '^[a-z0-9]' | sort -u >"$tmp/minimal"
awk -v list="$tmp/minimal" '
  BEGIN { while ((getline p < list) > 0) keep[p] = 1; RS = ""; ORS = "\n\n" }
  { match($0, /^Package: [^\n]+/); if (substr($0, 10, RLENGTH - 9) in keep) print }
' /var/lib/dpkg/status >"$tmp/status"

status=0
apt-get install --simulate --no-install-recommends -o Debug::NoLocking=1 \
  -o Dir::State::status="$tmp/status" "$deb" >"$tmp/apt.log" 2>&1 || status=$?
((status == 0)) && grep -q '^Inst marrowgate ' "$tmp/apt.log" ||
  fail "apt cannot install the package on a minimal system (status $status):$(sed 's/^/ /' "$tmp/apt.log")"
echo "resolves on a minimal system ($(wc -l <"$tmp/minimal") packages): $(grep -c '^Inst ' "$tmp/apt.log") to install"
