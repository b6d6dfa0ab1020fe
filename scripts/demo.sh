#!/usr/bin/env bash
# Shows the whole daemon at work in throwaway network namespaces: a router
# namespace holding veth-backed subscriber interfaces (custs.100, custs.101,
# custs.102.7) and a subscriber namespace on the far side of custs.100.
#
#   scripts/demo.sh          runs the story, then keeps the daemon running with
#                            its log on the terminal until Ctrl-C
#   scripts/demo.sh --once   runs the story through and exits 0
#
# Everything it creates (namespaces, temporary directory) is removed on exit.
set -euo pipefail

here=$(cd "$(dirname "$0")/.." && pwd)
bin=${MARROWGATE_BIN:-$here/build/marrowgate}
once=false
[[ "${1:-}" == "--once" ]] && once=true

if [[ $(id -u) -ne 0 ]]; then
  echo "the demo creates network namespaces and needs root; rerun with sudo" >&2
  exit 1
fi
for tool in ip nft curl; do
  command -v "$tool" >/dev/null || { echo "missing $tool; run scripts/install-deps.sh" >&2; exit 1; }
done

router="mg-demo-$$"
subscriber="mg-demo-sub-$$"
work=$(mktemp -d /tmp/marrowgate-demo.XXXXXX)
daemon_pid=""

cleanup() {
  if [[ -n "$daemon_pid" ]] && kill -0 "$daemon_pid" 2>/dev/null; then
    kill -TERM "$daemon_pid" 2>/dev/null || true
    wait "$daemon_pid" 2>/dev/null || true
  fi
  ip netns del "$router" 2>/dev/null || true
  ip netns del "$subscriber" 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT
trap 'exit 130' INT TERM

step() { printf '\n\033[1m== %s\033[0m\n' "$*" >&2; }
show() { printf '\033[2m$ %s\033[0m\n' "$*" >&2; "$@" >&2 || true; }
in_router() { ip netns exec "$router" "$@"; }
in_sub() { ip netns exec "$subscriber" "$@"; }
api() { show in_router curl -gs "http://127.0.0.1:8080$1"; echo >&2; }

# Polls until the command succeeds (at most about 10 seconds).
eventually() {
  for _ in $(seq 50); do
    if "$@" >/dev/null 2>&1; then return 0; fi
    sleep 0.2
  done
  echo "demo: gave up waiting for: $*" >&2
  return 1
}

step "namespaces: router $router, subscriber $subscriber"
ip netns add "$router"
ip netns add "$subscriber"
in_router ip link set lo up
in_sub ip link set lo up
# No duplicate address detection, so link-local addresses are usable at once.
in_router sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0
in_sub sysctl -qw net.ipv6.conf.all.accept_dad=0 net.ipv6.conf.default.accept_dad=0 \
  net.ipv6.conf.default.accept_ra=1

step "the firewall's set of subscriber interfaces (empty)"
in_router nft add table inet filter
in_router nft add set inet filter customer_interfaces '{ type ifname; }'

cat >"$work/config.yaml" <<YAML
# demo configuration; state under $work
registry_path: $work/state/registry.json
sync_interval_seconds: 2
interface_filters: ["custs.*"]
customer_prefixes: [100.64.0.0/10, 2001:db8::/32]
nftables_update_delay_seconds: 1
ra_mode: native
api_enabled: true
api_listen: 127.0.0.1:8080
YAML
show cat "$work/config.yaml"

start_daemon() {
  # Not through a shell function: $! must be the daemon itself, which
  # "ip netns exec" becomes.
  ip netns exec "$router" "$bin" -config "$work/config.yaml" &
  daemon_pid=$!
  eventually in_router curl -sf http://127.0.0.1:8080/health
}
stop_daemon() {
  kill -TERM "$daemon_pid"
  wait "$daemon_pid" || true
  daemon_pid=""
}

step "starting marrowgate (its log follows on stderr)"
start_daemon

step "subscriber interfaces appear"
# custs.100 leads to the subscriber namespace; the others end in the router.
in_router ip link add custs.100 type veth peer name eth0 netns "$subscriber"
in_sub ip link set eth0 up
in_router ip link set custs.100 up
in_router ip link add custs.101 type veth peer name sub101
in_router ip link add custs.102.7 type veth peer name sub102
for l in custs.101 sub101 custs.102.7 sub102; do in_router ip link set "$l" up; done

step "subscribers get routes and neighbour entries"
in_router ip route add 100.64.1.7/32 dev custs.100
in_router ip neigh add 100.64.1.7 lladdr 02:00:00:00:01:07 dev custs.100 nud reachable
in_router ip route add 100.64.2.0/30 dev custs.101
in_router ip -6 route add 2001:db8:102::/56 dev custs.102.7
in_router ip neigh add 100.64.2.1 lladdr 02:00:00:00:02:01 dev custs.101 nud reachable

step "the nftables set follows the interfaces"
eventually bash -c "ip netns exec $router nft list set inet filter customer_interfaces | grep -q custs.102.7"
show in_router nft list set inet filter customer_interfaces

step "the subscriber accepted a router advertisement (default route via the router's link-local address)"
eventually bash -c "ip netns exec $subscriber ip -6 route show default | grep -q 'proto ra'"
show in_sub ip -6 route show default

step "API answers"
eventually bash -c "ip netns exec $router curl -s http://127.0.0.1:8080/api/v1/lookup/ip/100.64.2.2 | grep -q custs.101"
api /health
api /api/v1/lookup/ip/100.64.1.7
api /api/v1/lookup/ip/100.64.2.2
api /api/v1/lookup/ip/2001:db8:102:5::1
api /api/v1/lookup/mac/02:00:00:00:01:07
api "/api/v1/interfaces?pattern=custs.10%5B01%5D"
api /api/v1/stats

step "stopping marrowgate; the state file holds what it saw"
stop_daemon
show head -c 600 "$work/state/registry.json"
echo >&2

step "kernel state lost: routes and neighbours deleted"
in_router ip route del 100.64.1.7/32 dev custs.100
in_router ip route del 100.64.2.0/30 dev custs.101
in_router ip neigh del 100.64.1.7 dev custs.100
show in_router ip route show

step "restarting marrowgate: the restore puts them back"
start_daemon
show in_router ip route show
show in_router ip neigh show dev custs.100
api /api/v1/lookup/ip/100.64.1.7

if $once; then
  step "done"
  stop_daemon
  exit 0
fi

step "marrowgate keeps running; try the API with: ip netns exec $router curl -s http://127.0.0.1:8080/api/v1/interfaces"
step "press Ctrl-C to stop it and remove the namespaces"
wait "$daemon_pid" || true
daemon_pid=""
