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

port=18001
wait_limit=30   # seconds for NSD to answer and for the first collection
work=$(mktemp -d /tmp/tz61-nsd-test.XXXXXX)
nsd_pid=""
service_pid=""

cleanup() {
  local status=$?
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  if [[ -n "$nsd_pid" ]] && kill -0 "$nsd_pid" 2>/dev/null; then kill -TERM "$nsd_pid" 2>/dev/null || true; wait "$nsd_pid" 2>/dev/null || true; fi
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

# The table's addresses, read from the built-in table itself.
mapfile -t addrs < <(grep -oE '"(\[[0-9a-fA-F:]+\]|[0-9.]+):53"' "$source_dir/src/dns/servers.cpp" | tr -d '"' |
  sed -E 's/:53$//; s/^\[//; s/\]$//')
[[ ${#addrs[@]} -eq 64 ]] || fail "expected 64 table addresses, found ${#addrs[@]}"
for a in "${addrs[@]}"; do
  if [[ $a == *:* ]]; then ip -6 addr add "$a/128" dev lo nodad; else ip addr add "$a/32" dev lo; fi
done

serial=$(date +%s)
cat >"$work/tz61.zone" <<ZONE
\$ORIGIN tz61.
\$TTL 300
@ IN SOA a.master.tz61. hostmaster.tz61. ( $serial 3600 600 86400 300 )
@ IN NS a.master.tz61.
a.master IN AAAA fd61:7a36:a::1
ZONE

{
  echo "server:"
  for a in "${addrs[@]}"; do echo "  ip-address: $a"; done
  cat <<CONF
  port: 53
  username: ""
  chroot: ""
  zonesdir: "$work"
  pidfile: "$work/nsd.pid"
  database: "$work/nsd.db"
  zonelistfile: "$work/zone.list"
  xfrdfile: "$work/xfrd.state"
  logfile: "$work/nsd.log"
  verbosity: 1
  rrl-ratelimit: 0
  rrl-whitelist-ratelimit: 0
remote-control:
  control-enable: no
zone:
  name: tz61.
  zonefile: "$work/tz61.zone"
CONF
} >"$work/nsd.conf"
nsd-checkconf "$work/nsd.conf" || fail "nsd-checkconf refused the configuration"

nsd -d -c "$work/nsd.conf" >>"$work/nsd.log" 2>&1 &
nsd_pid=$!

# NSD is ready once it answers on the last address it binds.
soa_query() {  # $1: address; prints the serial of the answer or nothing
  python3 - "$1" <<'PY'
import socket, struct, sys
addr = sys.argv[1]
family = socket.AF_INET6 if ":" in addr else socket.AF_INET
q = struct.pack(">HHHHHH", 0x6161, 0, 1, 0, 0, 0) + b"\x04tz61\x00" + struct.pack(">HH", 6, 1)
s = socket.socket(family, socket.SOCK_DGRAM)
s.settimeout(0.5)
try:
    s.sendto(q, (addr, 53))
    data = s.recv(512)
except OSError:
    sys.exit(0)
def skip_name(p):
    while True:
        n = data[p]
        if n == 0: return p + 1
        if n & 0xC0 == 0xC0: return p + 2
        p += 1 + n
if len(data) < len(q) or struct.unpack(">H", data[6:8])[0] != 1:
    sys.exit(0)
# The one answer record follows the echoed question: owner, then type, class,
# TTL and length (10 bytes), then the SOA data: two names and the serial.
pos = skip_name(len(q)) + 10
pos = skip_name(skip_name(pos))
print(struct.unpack(">I", data[pos:pos + 4])[0])
PY
}
deadline=$((SECONDS + wait_limit))
until [[ "$(soa_query "${addrs[63]}")" == "$serial" ]]; do
  kill -0 "$nsd_pid" 2>/dev/null || fail "nsd ended early"
  ((SECONDS < deadline)) || fail "nsd did not answer within $wait_limit s"
  sleep 0.1
done

"$binary" --Refresh 2s --BindAddress "127.0.0.1:$port" 2>"$work/service.log" &
service_pid=$!

# The first collection comes one refresh interval after the start.
deadline=$((SECONDS + wait_limit))
until curl -sf "http://127.0.0.1:$port/metrics" -o "$work/metrics.txt" && grep -q '^tz61_dns_valid{' "$work/metrics.txt"; do
  kill -0 "$service_pid" 2>/dev/null || fail "the service ended early"
  ((SECONDS < deadline)) || fail "no tz61_dns_valid within $wait_limit s"
  sleep 0.2
done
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

kill -INT "$service_pid"
status=0
wait "$service_pid" || status=$?
service_pid=""
[[ $status -eq 0 ]] || fail "the service ended with status $status after SIGINT"
grep -q 'Shutdown complete, all done' "$work/service.log" || fail "no shutdown line"

kill -TERM "$nsd_pid"
wait "$nsd_pid" 2>/dev/null || true
nsd_pid=""
echo "PASS: 64 servers valid 0 with soa $serial"
