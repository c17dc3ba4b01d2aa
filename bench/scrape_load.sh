#!/usr/bin/env bash
# Scrape load on the real binary: wrk against /metrics at 1 and at 64
# connections (and 64 with gzip, as Prometheus asks), each run for a fixed
# time. Reports requests/s, p50/p99 latency, CPU per scrape (utime+stime of
# the service from /proc/<pid>/stat over the run, less the idle CPU of the
# same length, divided by the requests) and VmRSS idle and after the runs.
# A last run on a path other than /metrics (404) shows the server's own cost
# without gathering and writing the registry.
#
# Everything runs inside a network namespace of the script's own, with
# loopback only. When nsd is installed, NSD answers the SOA queries on every
# address of the built-in table (added to lo), so the scrape carries the full
# set of DNS gauges; without it the probes fail and only tz61_dns_valid is set.
# With TZ61_BENCH_CONTENT=default the service runs with a refresh of 1 h and
# without NSD, so every run sees what it serves before its first tick: the
# process, run-time and handler metrics, no DNS series.
#
#   bench/scrape_load.sh [path/to/tz61-stats]      (default build-rel/tz61-stats)
#   TZ61_BENCH_SECONDS=10 TZ61_BENCH_NSD=1 TZ61_BENCH_CONTENT=full
#
# Needs root (unshare -n, ip addr), wrk and curl.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TZ61_SOURCE_DIR:-$here/..}
binary=$(realpath "${1:-${TZ61_BINARY:-$source_dir/build-rel/tz61-stats}}")
seconds=${TZ61_BENCH_SECONDS:-10}
use_nsd=${TZ61_BENCH_NSD:-1}
content=${TZ61_BENCH_CONTENT:-full}
port=18001
url="http://127.0.0.1:$port/metrics"
refresh=5s     # the first collection fills the gauges; later ones cost little
case "$content" in
  full) ;;
  default) refresh=1h use_nsd=0 ;;  # no tick during the runs
  *) echo "TZ61_BENCH_CONTENT is full or default, not \"$content\""; exit 1 ;;
esac
wait_limit=30  # seconds for NSD and for the first collection

[[ -x "$binary" ]] || { echo "no binary at $binary (build it: cmake --build build-rel --target tz61-stats)"; exit 1; }
command -v wrk >/dev/null || { echo "wrk is not installed"; exit 1; }

if [[ "${TZ61_IN_NETNS:-}" != 1 ]]; then
  exec env TZ61_IN_NETNS=1 TZ61_SOURCE_DIR="$source_dir" TZ61_BENCH_CONTENT="$content" unshare -n -- bash "$0" "$binary"
fi

# shellcheck source=../tests/support/table_nsd.sh
source "$source_dir/tests/support/table_nsd.sh"
work=$(mktemp -d /tmp/tz61-scrape-load.XXXXXX)
cleanup() {
  local status=$?
  stop_service_and_nsd
  if [[ $status -ne 0 ]]; then echo "--- service stderr"; tail -20 "$work/service.log" 2>/dev/null || true; fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT
fail() { echo "FAIL: $*"; exit 1; }

ip link set lo up

if [[ "$use_nsd" == 1 ]] && command -v nsd >/dev/null; then
  table_addresses "$source_dir"
  add_table_addresses
  serial=$(date +%s)
  start_table_nsd "$work" "$serial" || fail "nsd-checkconf refused the configuration"
  wait_table_nsd "$serial" "$wait_limit" || fail "NSD is not serving"
  peers="NSD on ${#addrs[@]} table addresses"
else
  peers="no DNS peers (probes fail)"
fi

"$binary" --Refresh "$refresh" --BindAddress "127.0.0.1:$port" 2>"$work/service.log" &
service_pid=$!

# Waits for the first collection: with NSD every server has an SOA series.
# Before any tick there is only the service's own content to wait for.
want='^tz61_dns_valid\{'
[[ -n "$nsd_pid" ]] && want='^tz61_dns_soa\{'
[[ $content == default ]] && want='^process_cpu_seconds_total '
wait_scrape "$url" "$work/metrics.txt" "$want" "$wait_limit" ||
  { (($? == 2)) && fail "the service ended early"; fail "no collection within $wait_limit s"; }
sleep 1
curl -sf "$url" -o "$work/metrics.txt" || fail "scrape failed"
body_bytes=$(wc -c <"$work/metrics.txt")
series=$(grep -vc '^#' "$work/metrics.txt")
gzip_bytes=$(curl -sf -H 'Accept-Encoding: gzip' "$url" | wc -c)

tick=$(getconf CLK_TCK)
cpu_ticks() { awk '{print $14 + $15}' "/proc/$service_pid/stat"; }
# VmRSS, and its anonymous part (heap, stacks) apart from the mapped files
# (mostly the shared libraries' pages).
rss_kib() { awk '/^VmRSS:/ {r = $2} /^RssAnon:/ {a = $2} END {printf "%d KiB (anonymous %d KiB)", r, a}' "/proc/$service_pid/status"; }

rss_idle=$(rss_kib)
# The idle CPU over a run's length: the collection rounds and the process's
# own upkeep, taken off each run's CPU below.
idle_start=$(cpu_ticks)
sleep "$seconds"
idle_ticks=$(($(cpu_ticks) - idle_start))

results=()
run() {  # $1: label, $2: connections, $3: target, $4...: extra wrk arguments
  local label=$1 connections=$2 path=$3 target="http://127.0.0.1:$port$3"
  shift 3
  local threads=$((connections < 4 ? connections : 4))
  local before after out requests rps p50 p99 cpu_us
  before=$(cpu_ticks)
  out=$(wrk -t"$threads" -c"$connections" -d"${seconds}s" --latency "$@" "$target")
  after=$(cpu_ticks)
  requests=$(awk '/requests in/ {print $1}' <<<"$out")
  rps=$(awk '/^Requests\/sec:/ {print $2}' <<<"$out")
  p50=$(awk '$1 == "50%" {print $2}' <<<"$out")
  p99=$(awk '$1 == "99%" {print $2}' <<<"$out")
  if grep -q 'Socket errors' <<<"$out" || { [[ $path == /metrics ]] && grep -q 'Non-2xx' <<<"$out"; }; then
    echo "$out"
    fail "wrk saw errors in run \"$label\""
  fi
  cpu_us=$(awk -v d=$((after - before - idle_ticks)) -v t="$tick" -v n="$requests" 'BEGIN {printf "%.1f", d / t * 1e6 / n}')
  results+=("$(printf '| %-18s | %11s | %9s | %9s | %12s |' "$label" "$rps" "$p50" "$p99" "$cpu_us µs")")
}

run "1 connection" 1 /metrics
run "64 connections" 64 /metrics
run "64 conn., gzip" 64 /metrics -H 'Accept-Encoding: gzip'
# The server alone, without gathering and writing: the 404 of another path.
run "64 conn., 404" 64 /nowhere
rss_after=$(rss_kib)

kill -INT "$service_pid"
wait "$service_pid" || fail "the service did not end with status 0"
service_pid=""

echo "scrape load: $(basename "$binary"), $content content, $peers, refresh $refresh, ${seconds} s per run, $(nproc) CPUs"
echo "body: $body_bytes bytes, $series series ($gzip_bytes bytes gzip)"
echo "idle CPU: $idle_ticks ticks of 1/$tick s over ${seconds} s (taken off each run)"
echo
echo "| Run                |  Requests/s |       p50 |       p99 | CPU / scrape |"
echo "|--------------------|------------:|----------:|----------:|-------------:|"
printf '%s\n' "${results[@]}"
echo
echo "VmRSS: idle $rss_idle, after the runs $rss_after"
