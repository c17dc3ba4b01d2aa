#!/usr/bin/env bash
# The binary against a real authoritative server: NSD serves the tz61. zone on
# every address of the built-in table, inside a network namespace of this
# test's own. After the first collection every server must read valid 0, the
# zone's serial as soa, and have rtt and stime series. Then SIGINT must end
# the binary with status 0. Needs root (unshare, ip addr) and nsd.
set -euo pipefail

here=$(cd "$(dirname "$0")" && pwd)
source_dir=${TZ61_SOURCE_DIR:-$here/../..}
binary=${TZ61_BINARY:-$source_dir/build/tz61-stats}

# Everything below runs in a fresh network namespace: nothing can leave it.
if [[ "${TZ61_IN_NETNS:-}" != 1 ]]; then
  command -v nsd >/dev/null || { echo "nsd is not installed"; exit 1; }
  exec env TZ61_IN_NETNS=1 TZ61_SOURCE_DIR="$source_dir" TZ61_BINARY="$binary" unshare -n -- bash "$0" "$@"
fi

# shellcheck source=../support/table_nsd.sh
source "$source_dir/tests/support/table_nsd.sh"
port=18001
wait_limit=30   # seconds for NSD to answer and for the first collection
work=$(mktemp -d /tmp/tz61-nsd-test.XXXXXX)

cleanup() {
  local status=$?
  stop_service_and_nsd
  if [[ $status -ne 0 ]]; then
    echo "--- service stderr"; cat "$work/service.log" 2>/dev/null | tail -40 || true
    echo "--- nsd log"; cat "$work/nsd.log" 2>/dev/null | tail -20 || true
  fi
  rm -rf "$work"
  exit $status
}
trap cleanup EXIT

fail() { echo "FAIL: $*"; exit 1; }

ip link set lo up

table_addresses "$source_dir"
[[ ${#addrs[@]} -eq 64 ]] || fail "expected 64 table addresses, found ${#addrs[@]}"
add_table_addresses
serial=$(date +%s)
start_table_nsd "$work" "$serial" || fail "nsd-checkconf refused the configuration"
wait_table_nsd "$serial" "$wait_limit" || fail "NSD is not serving"

"$binary" --Refresh 2s --BindAddress "127.0.0.1:$port" 2>"$work/service.log" &
service_pid=$!

# The first collection comes one refresh interval after the start.
wait_scrape "http://127.0.0.1:$port/metrics" "$work/metrics.txt" '^tz61_dns_valid\{' "$wait_limit" ||
  { (($? == 2)) && fail "the service ended early"; fail "no tz61_dns_valid within $wait_limit s"; }
# A scrape may fall into the middle of the gauge updates; take a fresh one.
sleep 0.5
curl -sf "http://127.0.0.1:$port/metrics" -o "$work/metrics.txt" || fail "scrape failed"

series() { grep -E "^$1\\{" "$work/metrics.txt" || true; }
count() { series "$1" | wc -l; }

[[ $(count tz61_dns_valid) -eq 64 ]] || fail "expected 64 tz61_dns_valid series, got $(count tz61_dns_valid)"
bad=$(series tz61_dns_valid | awk '$NF + 0 != 0' || true)
[[ -z "$bad" ]] || fail "servers with valid other than 0:"$'\n'"$bad"
[[ $(count tz61_dns_soa) -eq 64 ]] || fail "expected 64 tz61_dns_soa series, got $(count tz61_dns_soa)"
bad=$(series tz61_dns_soa | awk -v s="$serial" '$NF + 0 != s + 0' || true)
[[ -z "$bad" ]] || fail "servers whose soa is not $serial:"$'\n'"$bad"
[[ $(count tz61_dns_rtt) -eq 64 ]] || fail "expected 64 tz61_dns_rtt series, got $(count tz61_dns_rtt)"
[[ $(count tz61_dns_stime) -eq 64 ]] || fail "expected 64 tz61_dns_stime series, got $(count tz61_dns_stime)"
bad=$(series tz61_dns_stime | awk '$NF + 0 < 0 || $NF + 0 > 600' || true)
[[ -z "$bad" ]] || fail "stime out of range:"$'\n'"$bad"
for label in 'role="master"' 'ip="4"' 'addr="[fd61:7a36:a::1]:53"' 'addr="10.61.0.53:53"'; do
  series tz61_dns_valid | grep -qF "$label" || fail "no tz61_dns_valid series with $label"
done

# Scrapes beside the ticks: eight clients scrape without pause for three
# refresh intervals; every answer must be a whole 200.
burst_until=$((SECONDS + 6))
for client in 1 2 3 4 5 6 7 8; do
  (
    ok=0 bad=0
    while ((SECONDS < burst_until)); do
      if curl -sf "http://127.0.0.1:$port/metrics" -o "$work/burst.$client.txt" &&
        grep -q '^promhttp_metric_handler_requests_in_flight ' "$work/burst.$client.txt"; then
        ok=$((ok + 1))
      else
        bad=$((bad + 1))
      fi
    done
    echo "$ok $bad" >"$work/burst.$client"
  ) &
done
wait_clients=$(jobs -p | grep -v "^$nsd_pid$" | grep -v "^$service_pid$" || true)
for pid in $wait_clients; do wait "$pid"; done
scrapes=0
for client in 1 2 3 4 5 6 7 8; do
  read -r ok bad <"$work/burst.$client"
  ((bad == 0)) || fail "client $client: $bad scrapes failed beside the ticks"
  scrapes=$((scrapes + ok))
done
((scrapes > 0)) || fail "no scrape answered during the burst"
kill -0 "$service_pid" 2>/dev/null || fail "the service ended during the burst"

kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[[ $status -eq 0 ]] || fail "the service ended with status $status after SIGINT"
grep -q 'Shutdown complete, all done' "$work/service.log" || fail "no shutdown line"

stop_table_nsd
echo "PASS: 64 servers valid 0 with soa $serial; $scrapes scrapes beside the ticks"
