#!/usr/bin/env bash
# The daemon as a process answers GET /metrics with text that promtool
# accepts, and a real Prometheus server scrapes it: both run inside a private
# network namespace of their own, so their loopback ports collide with
# nobody's. Exit status 77: skipped (no root, or no Prometheus installed).
#   metrics_scrape_test.sh <marrowgate binary> <README.md>
set -euo pipefail

bin=$1
readme=$(realpath "$2")
if [[ $(id -u) != 0 ]]; then
  echo "needs root for a private network namespace; skipped"
  exit 77
fi
if ! command -v prometheus >/dev/null || ! command -v promtool >/dev/null; then
  echo "prometheus and promtool missing (Debian package prometheus); skipped"
  exit 77
fi
if [[ "${MG_METRICS_IN_NETNS:-}" != 1 ]]; then
  exec env MG_METRICS_IN_NETNS=1 unshare --net -- bash "$0" "$@"
fi
ip link set lo up

dir=$(mktemp -d /tmp/mg-metrics-scrape.XXXXXX)
pids=()
cleanup() {
  for pid in "${pids[@]}"; do kill "$pid" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$dir"
}
trap cleanup EXIT
fail() {
  echo "FAIL: $*"
  for log in "$dir"/*.log; do
    echo "--- $log"
    tail -n 30 "$log"
  done
  exit 1
}
# Retries `$@` every 0.2 s for up to 20 s.
await() {
  for _ in $(seq 100); do
    if "$@"; then return 0; fi
    sleep 0.2
  done
  return 1
}

api=127.0.0.1:18080
cat >"$dir/config.yaml" <<CONFIG
registry_path: $dir/registry.json
api_enabled: true
api_listen: $api
CONFIG
"$bin" -config "$dir/config.yaml" 2>"$dir/daemon.log" &
pids+=($!)
await curl -fsS -o /dev/null "http://$api/health" || fail "the daemon's API did not answer"

curl -fsS -D "$dir/headers" -o "$dir/metrics.txt" "http://$api/metrics" || fail "GET /metrics"
grep -qi '^content-type: text/plain; version=0.0.4' "$dir/headers" || fail "content type: $(cat "$dir/headers")"
promtool check metrics <"$dir/metrics.txt" >"$dir/promtool.log" 2>&1 || fail "promtool check metrics"
echo "ok: promtool accepts $(grep -vc '^#' "$dir/metrics.txt") samples"
# Operators read the README's table, so every metric shown must be there.
while read -r _ _ name _; do
  grep -qE "^\| \`$name\` \|" "$readme" || fail "$name is not listed in the README"
done < <(grep '^# TYPE ' "$dir/metrics.txt")
version=$("$bin" -version | awk '{print $2}')

cat >"$dir/prometheus.yml" <<CONFIG
global:
  scrape_interval: 1s
  evaluation_interval: 1s
scrape_configs:
  - job_name: marrowgate
    static_configs:
      - targets: ['$api']
CONFIG
prom=127.0.0.1:19090
prometheus --config.file="$dir/prometheus.yml" --storage.tsdb.path="$dir/data" \
  --web.listen-address="$prom" >"$dir/prometheus.log" 2>&1 &
pids+=($!)

query() {
  curl -fsS -G "http://$prom/api/v1/query" --data-urlencode "query=$1" 2>/dev/null
}
arrived() {
  query 'marrowgate_build_info' | grep -q "\"version\":\"$version\"" &&
    query 'marrowgate_http_requests_total{route="/metrics",code="200"} > 0' | grep -q '"value"'
}
await arrived || fail "Prometheus holds no marrowgate_build_info: $(query marrowgate_build_info)"
echo "ok: Prometheus scraped marrowgate_build_info and the scrapes' own request count"
