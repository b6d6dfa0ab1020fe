#!/usr/bin/env bash
# Runs inside the test VM, as root on Debian's own kernel, with the host's
# build directory visible at its usual path:
#
#   guest-restore.sh <build dir>
#
# Logs, captures and the state file go to $MG_RUN, the run directory that the
# host keeps.
# An operator creates 802.1Q VLANs and QinQ interfaces (802.1Q in 802.1Q and
# 802.1Q in 802.1ad) with routes and neighbours while the daemon runs; the
# daemon records them. It stops, the interfaces go away (as at a reboot), it
# starts again and must bring them back with the same tags and protocols,
# each QinQ interface on its parent, routes and neighbours (STALE), and send a
# router advertisement on each of them without any further event.
# Every check prints PASS or FAIL; the exit status is 1 when one failed.
set -uo pipefail
shopt -s extglob
export PATH=/usr/sbin:/usr/bin:/sbin:/bin

build=$1
results=${MG_RUN:?}
bin=$build/marrowgate
capture=$build/tests/vm/mg_vm_ra_capture
work=/var/lib/marrowgate-vm
state=$work/state/registry.json
api=http://127.0.0.1:8080
daemon_pid=""
failures=0

# Under TCG every program started costs a good fraction of a second, so the
# checks below use shell built-ins on text read once where they can.
exec {nap_fd}<> <(:)
nap() { read -rt "$1" -u "$nap_fd" || :; }
note() {
  local up _
  read -r up _ </proc/uptime
  printf '%s %s\n' "$up" "$*"
}
pass() { note "PASS $*"; }
fail() {
  note "FAIL $*"
  failures=$((failures + 1))
}
check() { # check <description> <command...>
  local what=$1
  shift
  if "$@"; then pass "$what"; else fail "$what"; fi
}
# Polls a command until it succeeds or the clock passes <deadline> (epoch s).
until_deadline() {
  local deadline=$1
  shift
  until "$@"; do
    ((EPOCHSECONDS < deadline)) || return 1
    nap 0.25
  done
}
eventually() { # eventually <seconds> <command...>
  until_deadline $((EPOCHSECONDS + $1)) "${@:2}"
}
contains() { [[ $1 == *"$2"* ]]; }
not() { ! "$@"; }
# Reads a whole file into `text` without starting a subshell (a fork costs
# as much as a program here).
text=""
slurp() { text=""; [[ -f $1 ]] && { IFS= read -r -d '' text <"$1" || :; }; }
file_has() { slurp "$1" && contains "$text" "$2"; }
completed=false
finish() {
  local status=$?
  stop_daemon
  jobs -p | xargs -r kill 2>/dev/null
  cp -f "$state" "$results/registry.json" 2>/dev/null
  if ! $completed; then
    note "stopped early (status $status) after $failures failed check(s)"
    exit 1
  fi
  if ((failures > 0)); then note "$failures check(s) failed"; exit 1; fi
  note "all checks passed"
  exit 0
}

# The subscriber interfaces: name, parent, protocol, VLAN id, an IPv4 and an
# IPv6 route, a neighbour for each family and its MAC. qinq.300 is left out
# on purpose: the filter matches only QinQ names on that trunk, so the
# restore must recreate the parent from its child's record alone.
subscribers=(
  "custs.100    custs     802.1Q  100 100.64.1.0/24  2001:db8:100::/48 100.64.1.7  2001:db8:100::7 02:00:00:00:01:00"
  "custs.100.20 custs.100 802.1Q  20  100.64.20.0/24 2001:db8:120::/48 100.64.20.7 2001:db8:120::7 02:00:00:00:01:20"
  "custs.200    custs     802.1ad 200 100.64.2.0/24  2001:db8:200::/48 100.64.2.7  2001:db8:200::7 02:00:00:00:02:00"
  "custs.200.30 custs.200 802.1Q  30  100.64.30.0/24 2001:db8:230::/48 100.64.30.7 2001:db8:230::7 02:00:00:00:02:30"
  "qinq.300.40  qinq.300  802.1Q  40  100.64.40.0/24 2001:db8:340::/48 100.64.40.7 2001:db8:340::7 02:00:00:00:03:40"
)
# Every VLAN link to create and check: name, parent, protocol, id.
links=(
  "custs.100 custs 802.1Q 100"
  "custs.100.20 custs.100 802.1Q 20"
  "custs.200 custs 802.1ad 200"
  "custs.200.30 custs.200 802.1Q 30"
  "qinq.300 qinq 802.1ad 300"
  "qinq.300.40 qinq.300 802.1Q 40"
)
declare -A link_protocol
for l in "${links[@]}"; do
  read -r name _ proto _ <<<"$l"
  link_protocol[$name]=$proto
done
# What a router advertisement sent on each subscriber interface looks like
# on the far end of its trunk: the capture's interface and the tags, outer
# first.
declare -A ra_tags=(
  [custs.100]="custsp 8100:100"
  [custs.100.20]="custsp 8100:100,8100:20"
  [custs.200]="custsp 88a8:200"
  [custs.200.30]="custsp 88a8:200,8100:30"
  [qinq.300.40]="qinqp 88a8:300,8100:40"
)

start_daemon() { # start_daemon <log name>
  local log=$results/$1
  "$bin" -config "$work/config.yaml" >"$log" 2>&1 &
  daemon_pid=$!
  local end=$((EPOCHSECONDS + 90))
  until file_has "$log" "netlink listener started"; do
    if ! kill -0 "$daemon_pid" 2>/dev/null; then
      wait "$daemon_pid"
      fail "daemon exited during start-up with status $? (log: $1)"
      daemon_pid=""
      return 1
    fi
    if ((EPOCHSECONDS >= end)); then
      fail "daemon did not reach its listener within 90 s (log: $1)"
      return 1
    fi
    nap 0.2
  done
  note "daemon running ($1)"
}
stop_daemon() {
  [[ -n $daemon_pid ]] || return 0
  kill -TERM "$daemon_pid" 2>/dev/null
  if ! eventually 30 not kill -0 "$daemon_pid" 2>/dev/null; then
    fail "daemon still running 30 s after SIGTERM; killed"
    kill -KILL "$daemon_pid"
  fi
  wait "$daemon_pid"
  local status=$?
  daemon_pid=""
  check "daemon stopped cleanly (status $status)" test "$status" -eq 0
}
# Starts a capture of router advertisements on each trunk's far end.
start_captures() { # start_captures <tag> <seconds>
  local peer
  for peer in custsp qinqp; do
    "$capture" "$peer" "$2" >"$results/ra-$1-$peer.txt" 2>&1 &
    eventually 10 file_has "$results/ra-$1-$peer.txt" listening || fail "capture on $peer did not start"
  done
}
ra_seen() { # ra_seen <capture> <interface>
  local peer tags
  read -r peer tags <<<"${ra_tags[$2]}"
  file_has "$results/ra-$1-$peer.txt" "ra tags=$tags src="
}
# Sets `record` to the state file's record of an interface (the file is
# written indented, one member of "interfaces" at four spaces).
record=""
state_record() {
  local s head=$'\n    "'"$1"'": {'
  slurp "$state" || return 1
  s=$text
  contains "$s" "$head" || return 1
  s=${s#*"$head"}
  record=${s%%$'\n    }'*}
}
# The state file records an interface with its routes and neighbours.
recorded() { # recorded <name> <texts...>
  local t
  state_record "$1" || return 1
  for t in "${@:2}"; do contains "$record" "\"$t\"" || return 1; done
}
# A record holds `"<member>": "<protocol>"`, or no such member at all for
# 802.1Q, the default, which is left out.
protocol_member_is() { # protocol_member_is <record> <member> <protocol>
  if [[ $3 == 802.1Q ]]; then
    ! [[ $1 =~ \"$2\"\ *: ]]
  else
    [[ $1 =~ \"$2\"\ *:\ *\"$3\" ]]
  fi
}
has_protocols() { # has_protocols <record> <protocol> <outer protocol or "">
  protocol_member_is "$1" vlan_protocol "$2" || return 1
  [[ -z $3 ]] || protocol_member_is "$1" outer_vlan_protocol "$3"
}
state_has_protocols() { state_record "$1" && has_protocols "$record" "${@:2}"; }
api_has_protocols() {
  local body
  body=$(curl -sf --max-time 10 "$api/api/v1/interfaces/$1") && has_protocols "$body" "${@:2}"
}
# One snapshot of the kernel's links, routes and neighbours, one line each.
snapshot() {
  kernel_links=$(ip -d -o link show)
  kernel_routes=$(ip -4 route show; ip -6 route show)
  kernel_neighbors=$(ip neigh show)
}
line_matches() { # line_matches <text> <glob>: one line of the text matches
  local line
  while IFS= read -r line; do
    # shellcheck disable=SC2053
    [[ $line == $2 ]] && return 0
  done <<<"$1"
  return 1
}
link_is() { # link_is <name> <parent> <protocol> <id>
  line_matches "$kernel_links" "*: $1@$2: <*,UP,*vlan protocol $3 id $4 *"
}
trap finish EXIT
trap 'exit 1' INT TERM
slurp /proc/cpuinfo
if [[ $text =~ [[:space:]]popcnt[[:space:]] ]]; then popcnt=with; else popcnt=without; fi
note "kernel $(uname -r), CPU $popcnt POPCNT"

# --- the router ----------------------------------------------------------
mkdir -p "$work/state"
cat >"$work/config.yaml" <<YAML
registry_path: $state
sync_interval_seconds: 1
interface_filters: ["custs.*", "qinq.*.*"]
customer_prefixes: [100.64.0.0/10, 2001:db8::/32]
nftables_update_delay_seconds: 1
ra_mode: native
api_enabled: true
api_listen: 127.0.0.1:8080
YAML
ip link set lo up
# Two trunks, each a veth pair whose far end (custsp, qinqp) sees the tagged
# frames as a switch port would.
for t in custs qinq; do
  ip link add "$t" up type veth peer name "${t}p" && ip link set "${t}p" up || exit 1
done
nft add table inet filter && nft add set inet filter customer_interfaces '{ type ifname; }' ||
  fail "creating the nftables set"

# --- first run: the operator's interfaces are recorded -------------------
# No duplicate address detection while the operator creates interfaces, so
# the daemon's advertisement for each new interface finds its link-local
# address at once; this shows the capture sees every tag combination.
sysctl -qw net.ipv6.conf.default.accept_dad=0
start_captures first 120
start_daemon daemon-first.log || exit 1
# One ip process for all of it: under TCG each program started costs more
# than the work it does.
{
  for l in "${links[@]}"; do
    read -r name parent proto id <<<"$l"
    echo "link add link $parent name $name up type vlan protocol $proto id $id"
  done
  for s in "${subscribers[@]}"; do
    read -r name _ _ _ r4 r6 n4 n6 mac <<<"$s"
    echo "route add $r4 dev $name"
    echo "route add $r6 dev $name"
    echo "neigh add $n4 lladdr $mac dev $name nud reachable"
    echo "neigh add $n6 lladdr $mac dev $name nud reachable"
  done
} >"$work/operator.batch"
ip -batch "$work/operator.batch" || fail "the operator's interfaces, routes and neighbours"
deadline=$((EPOCHSECONDS + 30))
for s in "${subscribers[@]}"; do
  read -r name _ _ _ r4 r6 n4 n6 _ <<<"$s"
  check "$name in the state file with its routes and neighbours" \
    until_deadline "$deadline" recorded "$name" "$r4" "$r6" "$n4" "$n6"
done
check "qinq.300 (outside the filter) not in the state file" not state_record qinq.300
for s in "${subscribers[@]}"; do
  read -r name parent proto _ <<<"$s"
  outer=""
  [[ $name == *.*.* ]] && outer=${link_protocol[$parent]}
  check "$name in the state file as $proto${outer:+ in $outer}" state_has_protocols "$name" "$proto" "$outer"
done
check "custs.200 in the API as 802.1ad" api_has_protocols custs.200 802.1ad ""
check "custs.200.30 in the API as 802.1Q in 802.1ad" api_has_protocols custs.200.30 802.1Q 802.1ad
deadline=$((EPOCHSECONDS + 20))
for name in "${!ra_tags[@]}"; do
  check "advertisement for the new $name seen as ${ra_tags[$name]#* }" until_deadline "$deadline" ra_seen first "$name"
done
stop_daemon
jobs -p | xargs -r kill 2>/dev/null

# --- the interfaces vanish, as at a reboot -------------------------------
for name in custs.100 custs.200 qinq.300; do ip link del "$name"; done
snapshot
check "subscriber interfaces gone before the restart" not line_matches "$kernel_links" "*: @(custs|qinq).*"
sysctl -qw net.ipv6.conf.default.accept_dad=1

# --- second run: the restore ---------------------------------------------
# The capture ends before the daemon's first periodic advertisement round
# (60 s after its start), so only an advertisement sent because of the
# restore itself can pass.
start_captures second 45
ra_deadline=$((EPOCHSECONDS + 45))
start_daemon daemon-second.log || exit 1
snapshot
# What the restore left in the kernel, for the reader of the log.
note "restored links, routes and neighbours:"
while IFS= read -r l; do
  [[ $l == *": "@(custs|qinq).*"vlan protocol "* ]] || continue
  name=${l#*: } vlan=${l##*vlan protocol } state=${l#* state }
  echo "  ${name%%: *} vlan protocol ${vlan%% <*} state ${state%% *}"
done <<<"$kernel_links"
while IFS= read -r l; do
  [[ $l == *" dev "@(custs|qinq).* && $l != fe80:* ]] && echo "  $l"
done <<<"$kernel_routes"$'\n'"$kernel_neighbors"
for l in "${links[@]}"; do
  read -r name parent proto id <<<"$l"
  check "$name back as $proto id $id on $parent, up" link_is "$name" "$parent" "$proto" "$id"
done
for s in "${subscribers[@]}"; do
  read -r name _ _ _ r4 r6 n4 n6 mac <<<"$s"
  for r in "$r4" "$r6"; do
    check "$name has its route $r" line_matches "$kernel_routes" "$r dev $name *"
  done
  for n in "$n4" "$n6"; do
    check "$name has neighbour $n at $mac, STALE" line_matches "$kernel_neighbors" "$n dev $name lladdr $mac *STALE*"
  done
done
for name in "${!ra_tags[@]}"; do
  check "advertisement on the restored $name seen as ${ra_tags[$name]#* }" \
    until_deadline "$ra_deadline" ra_seen second "$name"
done
completed=true
