#!/usr/bin/env bash
# Throughput and tail latency of the API server against nginx serving the
# same answers: wrk with 64 connections, each server pinned to CPU 0 and wrk
# to CPU 1. The API server holds 100,000 recorded prefixes.
#   bench/api/compare_nginx.sh [build-dir] [seconds-per-run]
# Needs wrk and nginx-light (scripts/install-deps.sh --bench) and a built
# api_bench_server (make bench).
set -euo pipefail

build=${1:-build}
secs=${2:-10}
server_bin=$build/bench/api/api_bench_server
api_port=${API_PORT:-18080}
nginx_port=${NGINX_PORT:-18081}
lookup=/api/v1/lookup/ip/100.64.1.77
[[ -x $server_bin ]] || { echo "no $server_bin: build it first (make bench)" >&2; exit 2; }
command -v wrk >/dev/null || { echo "wrk is missing" >&2; exit 2; }
nginx_bin=$(command -v nginx || echo /usr/sbin/nginx)

work=$(mktemp -d)
pids=()
cleanup() {
  for p in "${pids[@]}"; do kill "$p" 2>/dev/null || true; done
  wait 2>/dev/null || true
  rm -rf "$work"
}
trap cleanup EXIT

taskset -c 0 "$server_bin" "127.0.0.1:$api_port" 100000 >"$work/server.out" 2>"$work/server.err" &
pids+=($!)
for _ in $(seq 1 300); do
  grep -q listening "$work/server.out" 2>/dev/null && break
  sleep 0.1
done
grep -q listening "$work/server.out" || { cat "$work/server.err" >&2; exit 1; }

# nginx answers with exactly the bytes the API sends.
nginx_string() {  # body file -> single-quoted nginx string
  python3 -c 'import sys; b=open(sys.argv[1]).read(); print("'"'"'" + b.replace("\\","\\\\").replace("'"'"'","\\'"'"'").replace("\n","\\n") + "'"'"'")' "$1"
}
curl -sS "http://127.0.0.1:$api_port/health" >"$work/health.body"
curl -sS "http://127.0.0.1:$api_port$lookup" >"$work/lookup.body"
cat >"$work/nginx.conf" <<CONF
daemon off;
master_process off;
worker_processes 1;
pid $work/nginx.pid;
error_log $work/error.log;
events { worker_connections 1024; }
http {
  access_log off;
  keepalive_requests 100000000;
  server {
    listen 127.0.0.1:$nginx_port;
    default_type application/json;
    location = /health { return 200 $(nginx_string "$work/health.body"); }
    location = $lookup { return 200 $(nginx_string "$work/lookup.body"); }
  }
}
CONF
taskset -c 0 "$nginx_bin" -p "$work" -c "$work/nginx.conf" &
pids+=($!)
for _ in $(seq 1 50); do
  curl -s -o /dev/null "http://127.0.0.1:$nginx_port/health" && break
  sleep 0.1
done
for path in /health "$lookup"; do
  cmp -s <(curl -sS "http://127.0.0.1:$api_port$path") <(curl -sS "http://127.0.0.1:$nginx_port$path") ||
    { echo "bodies differ for $path" >&2; exit 1; }
done

# wrk's "Requests/sec" and "99%" figures, the latter in microseconds.
run_wrk() {  # url -> "rps p99_us"
  taskset -c 1 wrk -t1 -c64 -d2s "$1" >/dev/null  # warm-up
  taskset -c 1 wrk -t1 -c64 -d"${secs}s" --latency "$1" | awk '
    /Requests\/sec/ { rps = $2 }
    $1 == "99%" {
      v = $2; us = v + 0
      if (v ~ /us$/) us = v + 0; else if (v ~ /ms$/) us = (v + 0) * 1000; else if (v ~ /s$/) us = (v + 0) * 1000000
      p99 = us
    }
    END { printf "%s %s\n", rps, p99 }'
}

printf "%-34s %12s %12s %12s %12s %8s %8s\n" target api_req/s nginx_req/s api_p99_us nginx_p99_us ratio p99x
status=0
for path in /health "$lookup"; do
  read -r a_rps a_p99 < <(run_wrk "http://127.0.0.1:$api_port$path")
  read -r n_rps n_p99 < <(run_wrk "http://127.0.0.1:$nginx_port$path")
  ratio=$(awk -v a="$a_rps" -v n="$n_rps" 'BEGIN { printf "%.2f", a / n }')
  p99x=$(awk -v a="$a_p99" -v n="$n_p99" 'BEGIN { printf "%.2f", a / n }')
  printf "%-34s %12.0f %12.0f %12.0f %12.0f %8s %8s\n" "$path" "$a_rps" "$n_rps" "$a_p99" "$n_p99" "$ratio" "$p99x"
  awk -v r="$ratio" -v p="$p99x" 'BEGIN { exit !(r >= 0.6 && p <= 2.0) }' || status=1
done
echo "target: ratio >= 0.60 and p99x <= 2.00"
exit $status
