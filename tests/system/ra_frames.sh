#!/usr/bin/env bash
# Lists the IPv6 router advertisements in a pcap file (as QEMU's filter-dump
# writes it: little-endian, Ethernet), one line per frame: the VLAN tags from
# the outside in as <TPID>/<VLAN id>, joined by commas, then the source MAC.
#   ra_frames.sh <file.pcap>
#   88a8/200,8100/20 52:54:00:6d:67:01
set -euo pipefail
od -An -v -tu1 -w16 "$1" | awk '
  { for (i = 1; i <= NF; i++) b[n++] = $i }
  function u16be(o) { return b[o] * 256 + b[o + 1] }
  function u32le(o) { return b[o] + b[o + 1] * 256 + b[o + 2] * 65536 + b[o + 3] * 16777216 }
  function mac(o,   s, k) {
    s = sprintf("%02x", b[o])
    for (k = 1; k < 6; k++) s = s sprintf(":%02x", b[o + k])
    return s
  }
  END {
    if (n < 24 || u32le(0) != 2712847316) { print "not a little-endian pcap file" > "/dev/stderr"; exit 1 }
    for (rec = 24; rec + 16 <= n; rec += 16 + len) {
      len = u32le(rec + 8)
      f = rec + 16
      if (f + len > n) break
      tags = ""
      o = 12
      type = u16be(f + o)
      while ((type == 33024 || type == 34984) && o + 6 <= len) {   # 0x8100, 0x88a8
        tags = tags (tags == "" ? "" : ",") sprintf("%04x/%d", type, u16be(f + o + 2) % 4096)
        o += 4
        type = u16be(f + o)
      }
      ip = f + o + 2
      # IPv6 (0x86dd), next header ICMPv6 (58), type router advertisement (134).
      if (type == 34525 && o + 2 + 41 <= len && b[ip + 6] == 58 && b[ip + 40] == 134)
        print (tags == "" ? "untagged" : tags), mac(f + 6)
    }
  }'
