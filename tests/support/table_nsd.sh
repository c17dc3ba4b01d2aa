# Shell helpers for tests and benchmarks that need a real authoritative server
# for the tz61. zone on every address of the built-in table. Source this file
# inside a network namespace of the caller's own (it adds addresses to lo).
#
#   table_addresses SOURCE_DIR   fills the array `addrs` from tests/support/servers.tsv
#   add_table_addresses          puts every address of `addrs` on lo
#   start_table_nsd WORK SERIAL  writes the zone and configuration into WORK,
#                                starts NSD in the background (pid in nsd_pid)
#   soa_serial ADDRESS           the serial NSD answers at ADDRESS, or nothing
#   wait_table_nsd SERIAL LIMIT  waits up to LIMIT s until the last address answers

table_addresses() {
  # The addr column without brackets and port, header line skipped.
  mapfile -t addrs < <(awk -F '\t' 'NR > 1 && NF { print $5 }' "$1/tests/support/servers.tsv" |
    sed -E 's/:53$//; s/^\[//; s/\]$//')
}

add_table_addresses() {
  local a
  for a in "${addrs[@]}"; do
    if [[ $a == *:* ]]; then ip -6 addr add "$a/128" dev lo nodad; else ip addr add "$a/32" dev lo; fi
  done
}

start_table_nsd() {
  local work=$1 serial=$2 a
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
    # Rate limiting off: probing rounds follow each other quickly.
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
  nsd-checkconf "$work/nsd.conf" || return 1
  nsd -d -c "$work/nsd.conf" >>"$work/nsd.log" 2>&1 &
  nsd_pid=$!
}

soa_serial() {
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

wait_table_nsd() {
  local serial=$1 limit=$2 deadline=$((SECONDS + $2))
  until [[ "$(soa_serial "${addrs[${#addrs[@]} - 1]}")" == "$serial" ]]; do
    kill -0 "$nsd_pid" 2>/dev/null || { echo "nsd ended early"; return 1; }
    ((SECONDS < deadline)) || { echo "nsd did not answer within $limit s"; return 1; }
    sleep 0.1
  done
}
