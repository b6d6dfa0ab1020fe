#!/usr/bin/env bash
# The guest side of the system test, run by mg-systest on each boot with the
# stage as argument; its output is the stage's log on the host share, one
# "ok"/"FAIL" line per check. Exit status 1 when any check failed.
#
#   install  installs the package with a configuration in place (fresh, over
#            a removed one, as an upgrade), creates the subscribers and waits
#            until the daemon recorded them
#   check    after the power-off: the daemon, started at boot by the shipped
#            unit, restored them, fills the nftables set and advertises
set -uo pipefail

share=$(cd "$(dirname "$0")" && pwd)
stage=${1:?stage}
unit=marrowgate.service
state=/var/lib/marrowgate/registry.json
api=http://127.0.0.1:8080
failures=0

ok() { echo "ok   $*"; }
bad() {
  echo "FAIL $*"
  failures=$((failures + 1))
}
# check <what> <command...>
check() {
  local what=$1
  shift
  if "$@"; then ok "$what"; else bad "$what"; fi
}
# Polls a command once a second until it succeeds or <seconds> have passed.
wait_for() {
  local limit=$1
  shift
  local end=$((SECONDS + limit))
  until "$@"; do
    ((SECONDS < end)) || return 1
    sleep 1
  done
}
phase() { echo "--- $* (${SECONDS}s into the stage)"; }

# name, parent, outer protocol of this link, VLAN id. custs.200 carries an
# 802.1ad (S-tag) outer VLAN; custs.300.30 is QinQ with 802.1Q on both tags.
subscribers=(
  "custs.100 custs 802.1Q 100"
  "custs.200 custs 802.1ad 200"
  "custs.200.20 custs.200 802.1Q 20"
  "custs.300 custs 802.1Q 300"
  "custs.300.30 custs.300 802.1Q 30"
)
# interface, destination
routes=(
  "custs.100 100.64.1.7/32"
  "custs.100 2001:db8:100::/56"
  "custs.200.20 100.64.2.0/29"
  "custs.300.30 100.64.3.9/32"
  "custs.300.30 2001:db8:300::/56"
)
# interface, address, MAC
neighbors=(
  "custs.100 100.64.1.7 02:00:00:00:01:07"
  "custs.200.20 100.64.2.1 02:00:00:00:02:01"
  "custs.300.30 2001:db8:300::1 02:00:00:00:03:01"
)

active() { systemctl is-active --quiet "$unit"; }
inactive() { ! systemctl is-active --quiet "$unit"; }
main_pid() { systemctl show -P MainPID "$unit"; }
deb=$(echo "$share"/marrowgate_*.deb)
apt_do() {
  DEBIAN_FRONTEND=noninteractive apt-get "$@" -y -q --no-install-recommends \
    >>"$share/apt-$stage.log" 2>&1
}
# The journal of the daemon since this boot, message lines only.
daemon_log() { journalctl -b -o cat -u "$unit" --no-pager; }

link_is() {
  local name=$1 parent=$2 proto=$3 id=$4
  ip -d -j link show dev "$name" 2>/dev/null | jq -e --arg p "$parent" --arg proto "$proto" --argjson id "$id" \
    '.[0] | .link == $p and .linkinfo.info_kind == "vlan" and .linkinfo.info_data.protocol == $proto
      and .linkinfo.info_data.id == $id and (.flags | index("UP") != null)' >/dev/null
}
route_is() {
  local family=-4
  [[ $2 == *:* ]] && family=-6
  [[ -n $(ip "$family" route show "$2" dev "$1" 2>/dev/null) ]]
}
neighbor_is() {
  ip -j neigh show "$2" dev "$1" 2>/dev/null | jq -e --arg mac "$3" '.[0].lladdr == $mac' >/dev/null
}
state_records_all() {
  [[ -f $state ]] || return 1
  local s r n
  for s in "${subscribers[@]}"; do
    set -- $s
    jq -e --arg i "$1" '.interfaces | has($i)' "$state" >/dev/null || return 1
  done
  for r in "${routes[@]}"; do
    set -- $r
    jq -e --arg i "$1" --arg d "$2" 'any(.interfaces[$i].routes[]; .dst == $d)' "$state" >/dev/null || return 1
  done
  for n in "${neighbors[@]}"; do
    set -- $n
    jq -e --arg i "$1" --arg ip "$2" --arg mac "$3" \
      'any(.interfaces[$i].neighbors[]; .ip == $ip and .mac == $mac)' "$state" >/dev/null || return 1
  done
}
nft_set_has_all() {
  local set s
  set=$(nft -j list set inet filter customer_interfaces 2>/dev/null) || return 1
  for s in "${subscribers[@]}"; do
    set -- $s
    jq -e --arg i "$1" '[.nftables[] | .set? | select(.) | .elem[]?] | index($i) != null' <<<"$set" >/dev/null || return 1
  done
}
# api_lookup_is <address> <interface> <match type>
api_lookup_is() {
  curl -fsS --max-time 5 "$api/api/v1/lookup/ip/$1" 2>/dev/null |
    jq -e --arg i "$2" --arg m "$3" '.interface == $i and .match_type == $m' >/dev/null
}
# Privilege problems under the unit's sandbox show up as EPERM/EACCES texts.
log_clean() {
  local log
  log=$(daemon_log)
  if grep -qiE 'permission denied|operation not permitted|level=ERROR' <<<"$log"; then
    grep -iE 'permission denied|operation not permitted|level=ERROR' <<<"$log" | sed 's/^/     /'
    return 1
  fi
}

install_stage() {
  # The trunk comes up at boot before the network targets, as the router's
  # network configuration would bring up its subscriber port.
  cat >/etc/systemd/system/custs-up.service <<'EOF'
[Unit]
Description=subscriber trunk up
BindsTo=sys-subsystem-net-devices-custs.device
After=sys-subsystem-net-devices-custs.device
Wants=network-pre.target
Before=network-pre.target
[Service]
Type=oneshot
RemainAfterExit=yes
ExecStart=/usr/sbin/ip link set custs up
[Install]
WantedBy=multi-user.target
EOF
  check "the trunk is up" systemctl enable --now --quiet custs-up.service

  # The operator's ruleset with the set, loaded at boot by nftables.service.
  cat >/etc/nftables.conf <<'EOF'
#!/usr/sbin/nft -f
flush ruleset
table inet filter {
	set customer_interfaces {
		type ifname
	}
	chain forward {
		type filter hook forward priority filter; policy accept;
		iifname @customer_interfaces counter
	}
}
EOF
  systemctl enable --now nftables.service >/dev/null 2>&1
  check "nftables.service loaded the set" eval "nft list set inet filter customer_interfaces >/dev/null"
  mkdir -p /etc/marrowgate
  cat >/etc/marrowgate/config.yaml <<'EOF'
interface_filters: ["custs.*"]
customer_prefixes: [100.64.0.0/10, "2001:db8::/32"]
sync_interval_seconds: 2
nftables_update_delay_seconds: 1
ra_mode: native
api_enabled: true
api_listen: 127.0.0.1:8080
EOF

  # Each package operation costs minutes under TCG on a busy machine: these
  # are the ones that decide whether the daemon runs afterwards.
  phase "fresh installation with the configuration in place"
  check "the package installs offline" apt_do install "$deb"
  check "the unit is enabled" systemctl is-enabled --quiet "$unit"
  check "a fresh installation starts the daemon" wait_for 30 active

  phase "remove, then install again"
  check "remove" apt_do remove marrowgate
  check "removal stops the daemon" inactive
  check "reinstall" apt_do install "$deb"
  check "installing over the removed package starts the daemon" wait_for 30 active

  phase "upgrade"
  local before
  before=$(main_pid)
  check "upgrade" apt_do install --reinstall "$deb"
  check "an upgrade restarts the daemon" wait_for 30 eval 'active && [[ $(main_pid) != 0 && $(main_pid) != "$before" ]]'
  check "the API answers" wait_for 30 curl -fsS --max-time 5 -o /dev/null "$api/health"

  phase "subscribers"
  local s r n
  for s in "${subscribers[@]}"; do
    set -- $s
    ip link add link "$2" name "$1" type vlan protocol "$3" id "$4" && ip link set "$1" up ||
      bad "creating $1"
  done
  for r in "${routes[@]}"; do
    set -- $r
    ip route add "$2" dev "$1" || bad "adding route $2 on $1"
  done
  for n in "${neighbors[@]}"; do
    set -- $n
    ip neigh replace "$2" lladdr "$3" dev "$1" nud permanent || bad "adding neighbour $2 on $1"
  done
  check "the state file records every subscriber, route and neighbour" wait_for 60 state_records_all
  check "the nftables set holds every subscriber interface" wait_for 30 nft_set_has_all
  check "the API looks up a subscriber address" api_lookup_is 100.64.3.9 custs.300.30 exact
  check "no privilege error or ERROR record in the daemon's log" log_clean
  cp "$state" "$share/registry-install.json" 2>/dev/null
  daemon_log >"$share/daemon-install.log"
}

# An advertisement went out on every subscriber interface: a start-up or a
# periodic round that covered them all, or a delayed one for each.
ras_logged() {
  local log s n=${#subscribers[@]}
  log=$(daemon_log)
  grep -qE "msg=\"start-up RA round complete\" interfaces=$n sent=$n failed=0" <<<"$log" && return 0
  grep -qE "msg=\"periodic RA round complete\" sent=$n failed=0" <<<"$log" && return 0
  for s in "${subscribers[@]}"; do
    set -- $s
    grep -qE "msg=\"sent delayed RA\" interface=$1 " <<<"$log" || return 1
  done
}

check_stage() {
  phase "the daemon after the power-off"
  check "the daemon was started at boot" wait_for 120 active
  check "it runs the shipped unit, without drop-ins" \
    eval '[[ $(systemctl show -P FragmentPath "$unit") == */lib/systemd/system/$unit && -z $(systemctl show -P DropInPaths "$unit") ]]'
  check "the restore ran" wait_for 120 eval 'daemon_log | grep -q "msg=\"sync completed\""'
  check "the restore failed nothing" \
    eval 'daemon_log | grep "msg=\"sync completed\"" | grep -q "interfaces_failed=0 .*routes_failed=0 .*neighbors_failed=0"'
  check "the daemon was not restarted" eval '[[ $(systemctl show -P NRestarts "$unit") == 0 ]]'
  check "the daemon told systemd it is ready and running" \
    wait_for 30 eval '[[ $(systemctl show -P StatusText "$unit") == running ]]'

  phase "restored kernel state"
  local s r n
  for s in "${subscribers[@]}"; do
    set -- $s
    check "$1 is back on $2 as $3 VLAN $4, up" link_is "$@"
  done
  for r in "${routes[@]}"; do
    set -- $r
    check "route $2 on $1" route_is "$@"
  done
  for n in "${neighbors[@]}"; do
    set -- $n
    check "neighbour $2 $3 on $1" neighbor_is "$@"
  done
  check "the nftables set holds every subscriber interface" wait_for 30 nft_set_has_all
  check "the API looks up a subscriber address" wait_for 30 api_lookup_is 100.64.1.7 custs.100 exact
  check "the API looks up a QinQ subscriber prefix" api_lookup_is 100.64.2.3 custs.200.20 prefix

  phase "router advertisements"
  # The periodic round comes 60 s after the daemon's start at the latest.
  check "every subscriber interface was advertised on (daemon log)" wait_for 90 ras_logged
  check "no privilege error or ERROR record in the daemon's log" log_clean
  systemd-analyze security --no-pager "$unit" 2>/dev/null | tail -n1 | sed 's/^/info /'
  cp "$state" "$share/registry-check.json" 2>/dev/null
  daemon_log >"$share/daemon-check.log"
}

phase "waiting for the boot to finish"
systemctl is-system-running --wait >/dev/null
echo "info system state: $(systemctl is-system-running) after $(cut -d' ' -f1 /proc/uptime)s uptime"
systemctl --failed --no-legend --plain | sed 's/^/info failed unit: /'
case $stage in
  install) install_stage ;;
  check) check_stage ;;
  *) bad "unknown stage $stage" ;;
esac
phase "done: $failures failed"
((failures == 0))
