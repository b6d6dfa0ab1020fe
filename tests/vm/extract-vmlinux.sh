#!/usr/bin/env bash
# Writes the uncompressed kernel ELF held inside a bzImage.
#   extract-vmlinux.sh <bzImage> <vmlinux>
# QEMU boots the ELF through its PVH entry point, which saves the guest's own
# decompression: about ten seconds per boot under TCG.
set -euo pipefail

image=$1
out=$2

u8() { od -A n -t u1 -j "$2" -N 1 "$1" | tr -d ' '; }
u32() { od -A n -t u4 -j "$2" -N 4 "$1" | tr -d ' '; }
hex() { od -A n -t x1 -j "$2" -N "$3" "$1" | tr -d ' \n'; }

if [[ $(dd if="$image" bs=1 skip=514 count=4 status=none) != HdrS ]]; then
  echo "$image: no Linux boot header" >&2
  exit 1
fi
# The protected-mode part follows the real-mode setup sectors (plus the boot
# sector); the header gives the compressed payload's place within it.
setup_sects=$(u8 "$image" $((0x1f1)))
((setup_sects == 0)) && setup_sects=4
start=$(((setup_sects + 1) * 512 + $(u32 "$image" $((0x248)))))
length=$(u32 "$image" $((0x24c)))

magic=$(hex "$image" "$start" 6)
case $magic in
  1f8b*) tool=(gzip -dc) ;;
  fd377a585a00) tool=(xz -dc --single-stream) ;;
  28b52ffd*) tool=(zstd -dcq) ;;
  02214c18*) tool=(lz4 -dc) ;;
  425a68*) tool=(bzip2 -dc) ;;
  5d0000*) tool=(xz -dc --format=lzma) ;;
  *)
    echo "$image: unknown payload compression (magic $magic)" >&2
    exit 1
    ;;
esac
# Every format but gzip carries the uncompressed size as four trailing bytes,
# which the decompressors would read as garbage.
[[ ${tool[0]} == gzip ]] || length=$((length - 4))

tmp="$out.tmp.$$"
trap 'rm -f "$tmp"' EXIT
dd if="$image" iflag=skip_bytes,count_bytes skip="$start" count="$length" bs=1M status=none |
  "${tool[@]}" >"$tmp"

if [[ $(hex "$tmp" 0 4) != 7f454c46 ]]; then
  echo "$image: the payload is not an ELF image" >&2
  exit 1
fi
# Without the Xen PVH entry note QEMU cannot start the ELF directly.
if ! readelf -n "$tmp" 2>/dev/null | grep -q 'Xen.*0x00000012'; then
  echo "$image: the kernel has no PVH entry note (CONFIG_PVH)" >&2
  exit 1
fi
mv "$tmp" "$out"
