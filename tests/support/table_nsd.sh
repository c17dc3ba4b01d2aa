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
#   wait_scrape URL FILE PATTERN LIMIT
#                                scrapes URL into FILE until a line matches PATTERN
#                                (grep -E); status 1 after LIMIT s, 2 once the
#                                service (service_pid) has ended
#   stop_table_nsd               ends NSD (nsd_pid) and waits for it, if it runs
#   stop_service_and_nsd         kills the service (service_pid) if it runs, then
#                                stop_table_nsd: the clean-up of a script's exit
# The caller sets service_pid when it starts the service; both pids start empty.

table_nsd_dir=$(cd "$(dirname "${BASH_SOURCE[0]}")" && pwd)
nsd_pid=""
service_pid=""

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
  python3 "$table_nsd_dir/soa_serial.py" "$1"
}

wait_table_nsd() {
  local serial=$1 limit=$2 deadline=$((SECONDS + $2))
  until [[ "$(soa_serial "${addrs[${#addrs[@]} - 1]}")" == "$serial" ]]; do
    kill -0 "$nsd_pid" 2>/dev/null || { echo "nsd ended early"; return 1; }
    ((SECONDS < deadline)) || { echo "nsd did not answer within $limit s"; return 1; }
    sleep 0.1
  done
}

wait_scrape() {
  local url=$1 file=$2 pattern=$3 deadline=$((SECONDS + $4))
  until curl -sf "$url" -o "$file" && grep -qE "$pattern" "$file"; do
    kill -0 "$service_pid" 2>/dev/null || return 2
    ((SECONDS < deadline)) || return 1
    sleep 0.2
  done
}

stop_table_nsd() {
  if [[ -n "$nsd_pid" ]] && kill -0 "$nsd_pid" 2>/dev/null; then
    kill -TERM "$nsd_pid" 2>/dev/null || true
    wait "$nsd_pid" 2>/dev/null || true
  fi
  nsd_pid=""
}

stop_service_and_nsd() {
  if [[ -n "$service_pid" ]] && kill -0 "$service_pid" 2>/dev/null; then kill -KILL "$service_pid" 2>/dev/null || true; fi
  service_pid=""
  stop_table_nsd
}
