# Shared helpers of the packaging tests (sourced, not run).
set -euo pipefail

# ctest reads this exit status as a skipped test (SKIP_RETURN_CODE).
readonly kSkip=77

fail() {
  echo "FAIL: $*" >&2
  exit 1
}

skip() {
  echo "SKIP: $*" >&2
  exit "$kSkip"
}

# A private temporary directory, removed when the test ends.
make_tmp() {
  tmp=$(mktemp -d "${TMPDIR:-/tmp}/mg-packaging.XXXXXX")
  trap 'rm -rf "$tmp"' EXIT
}

# The regular files an installation must consist of, relative to the root,
# sorted. $1 is the source tree (for the list of SQL scripts).
expected_files() {
  local src=$1 f
  {
    echo usr/sbin/marrowgate
    echo usr/lib/systemd/system/marrowgate.service
    echo usr/share/doc/marrowgate/examples/config.example.yaml
    echo usr/share/doc/marrowgate/examples/nftables.example.nft
    echo usr/share/man/man8/marrowgate.8.gz
    for f in "$src"/packaging/sql/*.sql; do
      echo "usr/share/marrowgate/sql/${f##*/}"
    done
  } | LC_ALL=C sort
}

# Checks the version line of an installed daemon. $1: binary, $2: version.
check_version_line() {
  local out
  out=$("$1" -version) || fail "$1 -version exited with status $?"
  local re="^marrowgate ${2//./\\.} \\(commit: [^,]+, built: [0-9]{4}-[0-9]{2}-[0-9]{2}T[0-9]{2}:[0-9]{2}:[0-9]{2}Z\\)$"
  [[ $out =~ $re ]] || fail "unexpected version line: $out"
}
