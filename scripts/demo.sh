#!/usr/bin/env bash
# Demo of the whole service against a lab of real and faulty DNS servers and
# registry peers, all inside a private network namespace (run as root).
#
# Brings up the lab (tests/lab/lab.py): NSD instances and the scripted DNS
# peer on the 64 table addresses, the registry explorer and master. Runs
# the service there with a short refresh interval, waits for the first round
# of collection, prints a summary line and the servers, sorted and coloured by
# validity, with the commit gauges as /metrics shows them, and stops
# everything it started. Options go to tests/lab/demo.py:
#
#   --refresh SECONDS   the service's refresh interval (15)
#   --mismatch          explorer and master disagree; waits for the second
#                       round, where the mismatch timer has grown
#   --change            after the first round the zone gets a new serial on
#                       its primary; follows it round by round to the servers
#                       (NSD secondaries, late responders) and prints the
#                       table again with the time each server took
#   --ui MINUTES        keeps the lab up with a real Prometheus that loads the
#                       shipped rules, its pages published on the host's
#                       127.0.0.1:9090 (--ui-port PORT): /classic/graph,
#                       /classic/alerts
#   --vantage           with --ui: that Prometheus is the central one of three
#                       vantage points of the lab, b's link cut from three
#                       servers
#
# Installs whatever of the test packages is missing first (scripts/deps.sh
# --test: a quick check when all are there; the browser, amtool and the
# fonts of the pages among them), and brings the release binary
# build/tz61-stats and the DNS peer build/tz61-dns-peer up to date. A --ui
# port that another program holds on the host ends the demo with status 1
# before the lab starts.
set -euo pipefail
cd "$(dirname "$0")/.."
if [[ $(id -u) -ne 0 ]]; then
  echo "demo: run as root (the lab needs its own network and mount namespaces)" >&2
  exit 1
fi
scripts/deps.sh --test
scripts/build.sh build -DCMAKE_BUILD_TYPE=Release -DTZ61_BUILD_TESTS=OFF -DTZ61_BUILD_PEERS=ON
exec python3 tests/lab/demo.py --binary build/tz61-stats "$@"
