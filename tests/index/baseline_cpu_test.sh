#!/usr/bin/env bash
# Runs the index tests on QEMU's qemu64 CPU model (user-mode emulation): SSE2
# but no POPCNT, SSE4.2 or AVX, like the kvm64 model of many virtual routers.
# An instruction beyond plain x86-64 anywhere on the index's paths, or a
# table that picks POPCNT without the CPU having it, ends the run with
# SIGILL. Exit status 77: skipped, qemu-x86_64 missing.
#   baseline_cpu_test.sh <index_test binary>
set -euo pipefail
index_test=$1

if ! command -v qemu-x86_64 >/dev/null; then
  echo "SKIP: qemu-x86_64 not found (Debian package qemu-user)"
  exit 77
fi
# Each table reserves 128 GiB of address space, which qemu's user mode books
# page by page; under an address-space limit the tables reserve only a share
# of it. The tests here cover inserts, deletes and lookups through the tables
# and the index; the long randomised ones would take minutes when emulated.
ulimit -v $((8 << 20))
exec qemu-x86_64 -cpu qemu64 "$index_test" \
  --gtest_filter='PrefixTableTest.LongestMatch*:PrefixTableTest.InsertReplaces*:PrefixTableTest.SharedLeading*:IndexTest.*'
