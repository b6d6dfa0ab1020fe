#!/usr/bin/env bash
# Installs the Debian packages that building and testing marrowgate need.
# Idempotent: apt-get runs only when a package is missing.
#   scripts/install-deps.sh          build + test packages
#   scripts/install-deps.sh --bench  also the benchmark-only packages
#   scripts/install-deps.sh --system also what the full-system test needs
#                                    (make test-system: QEMU, debootstrap)
set -euo pipefail

packages=(
  # build
  cmake ninja-build g++ make pkg-config git
  libmnl-dev libyaml-cpp-dev libboost1.81-dev libboost-json1.81-dev
  libpq-dev libfmt-dev libsystemd-dev libgtest-dev libgmock-dev libbenchmark-dev
  # the fuzz targets: clang with libFuzzer and the sanitizer run-times
  clang-16 libclang-rt-16-dev
  # the format check (Debian 12's clang-format, so every machine agrees)
  clang-format-14
  # real peers used by the tests and the demo
  iproute2 nftables radvd postgresql-15 kea-admin curl procps kmod
  # the index tests on an emulated CPU without POPCNT
  qemu-user
  # packaging checks: the man page, the systemd unit
  groff-base man-db systemd
  # the metrics checks: promtool on the exposition text and the alert rules,
  # and a Prometheus server scraping the daemon
  prometheus
  # the VM tests: Debian's kernel under QEMU, a static busybox for the
  # initramfs, xz for the kernel image
  qemu-system-x86 busybox-static xz-utils
)
if [[ "${1:-}" == "--bench" ]]; then
  packages+=(libsimdjson-dev wrk nginx-light hyperfine)
fi
if [[ "${1:-}" == "--system" ]]; then
  packages+=(qemu-system-x86 debootstrap e2fsprogs coreutils)
fi

missing=()
for p in "${packages[@]}"; do
  if ! dpkg-query -W -f='${Status}' "$p" 2>/dev/null | grep -q "install ok installed"; then
    missing+=("$p")
  fi
done
if ((${#missing[@]} == 0)); then
  exit 0
fi

echo "installing: ${missing[*]}" >&2
sudo=""
if [[ $(id -u) -ne 0 ]]; then sudo="sudo"; fi
export DEBIAN_FRONTEND=noninteractive
$sudo apt-get update -q
$sudo apt-get install -y -q --no-install-recommends "${missing[@]}" </dev/null
