#!/usr/bin/env bash
# Runs the real daemon in a throwaway network namespace with a few veth-backed
# subscriber interfaces (custs.100, custs.101, custs.102.7), an example
# configuration and a state file under a temporary directory.
#   scripts/demo.sh          interactive: the daemon's log on the terminal, Ctrl-C stops it
#   scripts/demo.sh --once   runs the whole script through and exits 0
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${MARROWGATE_BIN:-$here/build/marrowgate}
once=false
[[ "${1:-}" == "--once" ]] && once=true

if [[ $(id -u) -ne 0 ]]; then
  echo "the demo creates a network namespace and needs root; rerun with sudo" >&2
  exit 1
fi

ns="mg-demo-$$"
work=$(mktemp -d /tmp/marrowgate-demo.XXXXXX)
daemon_pid=""

cleanup() {
  if [[ -n "$daemon_pid" ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  ip netns del "$ns" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

say() { printf '\n\033[1m== %s\033[0m\n' "$*" >&2; }
in_ns() { ip netns exec "$ns" "$@"; }

say "creating namespace $ns with subscriber interfaces"
ip netns add "$ns"
in_ns ip link set lo up
add_subscriber() {  # name peer
  in_ns ip link add "$1" type veth peer name "$2"
  in_ns ip link set "$1" up
  in_ns ip link set "$2" up
}
add_subscriber custs.100 sub100
add_subscriber custs.101 sub101
add_subscriber custs.102.7 sub102

cat >"$work/config.yaml" <<YAML
# demo configuration: state under $work, API on loopback inside the namespace
registry_path: $work/state/registry.json
sync_interval_seconds: 5
interface_filters: ["custs.*"]
customer_prefixes: [100.64.0.0/10, 2001:db8::/32]
api_enabled: true
api_listen: 127.0.0.1:8080
ra_mode: disabled
nftables_update_delay_seconds: 1
YAML

start_daemon() {
  in_ns "$bin" -config "$work/config.yaml" "$@" &
  daemon_pid=$!
  sleep 1.5
}
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=""
}

say "starting marrowgate (log below)"
start_daemon

say "a subscriber route and neighbour appear on custs.100"
in_ns ip route add 100.64.1.7/32 dev custs.100
in_ns ip neigh add 100.64.1.7 lladdr 02:00:00:00:01:07 dev custs.100 nud reachable
in_ns ip route add 100.64.2.0/30 dev custs.101
sleep 1

if ! $once; then
  say "running; press Ctrl-C to stop (namespace $ns, state in $work)"
  wait "$daemon_pid" || true
  daemon_pid=""
  exit 0
fi

say "stopping marrowgate"
stop_daemon

say "state file"
cat "$work/state/registry.json"
echo
