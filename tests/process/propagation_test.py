#!/usr/bin/env python3
"""How long the zone's changes take to reach each server, against real peers in the lab
(tests/lab/lab.py): the master publishes new serials and the servers take them up after delays of
their own, which the test measures itself and compares with tz61_dns_propagation_seconds.

The lab's table with its peers reassigned: a.master.tz61 and most rows are the NSD of the newest
serial, the zone's primary, which reloads its zone file at each change; c.master.tz61 and the
anycast service a0 are a real NSD secondary of it, notified by it and taking each change by IXFR;
the anycast service a3 is another NSD secondary, not notified, that takes each change at its
refresh timer (every lab.REFRESH seconds); five nodes are the DNS peer, which takes each change up
a set time after it. The test polls each NSD instance itself to learn when it serves the new serial.
No row is silent, so a round lasts a fraction of a second.

  1. After the service's first round: no propagation series, every row's change counter at 0.
  2. A change: each row's gauge lies within one refresh interval after the row's real delay (from
     the serial's time to the moment the server served it), and each counter is 1. A real
     Prometheus with the shipped rules records the spread across servers, the same as the
     gauges give, and every dashboard query of the propagation row has data of the exporter only.
  3. One node goes down to a lower serial, another to one an hour ahead of the clock, then both
     come back: neither gauge nor counter moves.
  4. The service restarts: for two rounds no propagation series and every counter at 0.
  5. Another change: the gauges and the counters as in 2.
At the end SIGINT stops the service with status 0. The closing lines give each row's measured
delay beside its gauge.
"""

import dataclasses
import json
import os
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import lab  # noqa: E402

lab.enter()

import deploy_queries  # noqa: E402
import netns  # noqa: E402
from prometheus import Prometheus  # noqa: E402
from soa_serial import soa_serial  # noqa: E402

INTERVAL = 10   # --Refresh, seconds
PORT = 18001
PROM_PORT = 19090
SLACK = 1.5     # seconds: whole-second clock readings, the test's own polling, the round's length
# Rows of the DNS peer and the seconds after a change at which each takes it up.
DELAYS = {"fra1": 14, "ams1": 33, "lon1": 52, "par1": 3, "nyc1": 3}
SECONDARY = ("c.master.tz61", "a0.recursive-servers.tz61")
REFRESHED = ("a3.recursive-servers.tz61",)
DOWN, AHEAD = "par1", "nyc1"


def fail(text):
    raise AssertionError(text)


def table():
    """The lab's table with the peers of this test."""
    rows = []
    for row in lab.load_rows():
        peer = "newest"
        if row.name in SECONDARY:
            peer = "secondary"
        elif row.name in REFRESHED:
            peer = "refresh"
        elif row.name in DELAYS:
            peer = "delayed"
        rows.append(dataclasses.replace(row, peer=peer))
    return rows


class Poller:
    """Asks one address of each NSD instance for its serial every 0.1 s and notes when it first
    gave each serial."""

    def __init__(self, bench):
        self.hosts = {peer: bench.rows_of(peer)[0].host for peer in ("newest",) + lab.SECONDARY_PEERS}
        self.first = {}  # (peer, serial): Unix time
        self.lock = threading.Lock()
        self.done = threading.Event()
        self.thread = threading.Thread(target=self._run, daemon=True)
        self.thread.start()

    def _run(self):
        while not self.done.is_set():
            for peer, host in self.hosts.items():
                serial = soa_serial(host, timeout=0.2)
                if serial is not None:
                    with self.lock:
                        self.first.setdefault((peer, serial), time.time())
            time.sleep(0.1)

    def seen(self, peer, serial):
        with self.lock:
            return self.first.get((peer, serial))

    def close(self):
        self.done.set()
        self.thread.join(5)


class Run:
    def __init__(self, bench):
        self.bench = bench
        self.service = None
        self.report = []

    def say(self, text):
        print(text, flush=True)
        self.report.append(text)

    def start_service(self):
        self.service = netns.Service("--Refresh", f"{INTERVAL}s", "--BindAddress", f"127.0.0.1:{PORT}")
        netns.wait_http(f"http://127.0.0.1:{PORT}/metrics")

    def stop_service(self):
        self.service.interrupt()
        status = self.service.finish()
        if status != 0:
            fail(f"status {status} after SIGINT:\n{self.service.stderr()[-3000:]}")
        self.service.close()
        self.service = None

    def scrape(self):
        status, _, body = netns.get(f"http://127.0.0.1:{PORT}/metrics")
        if status != 200:
            fail(f"/metrics answered {status}")
        return lab.parse_exposition(body.decode())

    @staticmethod
    def family(samples, name):
        return {labels["addr"]: value for n, labels, value in samples if n == name}

    def completed(self):
        for name, _, value in self.scrape():
            if name == "tz61_collection_last_completion_timestamp_seconds":
                return value
        return 0

    def rounds(self, count, limit=None):
        """Waits until `count` more rounds have completed; returns the last one's samples."""
        seen = self.completed()
        deadline = time.monotonic() + (limit or (count + 1) * INTERVAL + 10)
        while count > 0:
            if time.monotonic() > deadline:
                fail(f"no round of collection completed in time:\n{self.service.stderr()[-3000:]}")
            if self.service.proc.poll() is not None:
                fail(f"the service ended with {self.service.proc.returncode}:\n{self.service.stderr()}")
            now = self.completed()
            if now > seen:
                seen = now
                count -= 1
            else:
                time.sleep(0.1)
        time.sleep(0.3)  # the commit source runs after the DNS source; the round is complete
        return self.scrape()

    def check_fresh(self, what):
        """After a start: every row has a counter at 0, none has a propagation."""
        samples = self.scrape()
        propagation = self.family(samples, "tz61_dns_propagation_seconds")
        changes = self.family(samples, "tz61_dns_serial_changes_total")
        if propagation or len(changes) != 64 or set(changes.values()) != {0}:
            fail(f"{what}: {len(propagation)} propagation series, changes {sorted(set(changes.values()))} "
                 f"on {len(changes)} rows")

    def change(self, number, poller, changes_before):
        """Publishes a change and checks every row's gauge against its real delay."""
        delays = {row: DELAYS[row.name] for row in self.bench.rows_of("delayed")}
        serial, switched = self.bench.publish(delays)
        limit = time.monotonic() + max(DELAYS.values()) + lab.REFRESH + 3 * INTERVAL + 10
        while True:
            samples = self.scrape()
            changes = self.family(samples, "tz61_dns_serial_changes_total")
            soa = self.family(samples, "tz61_dns_soa")
            if len(changes) == 64 and all(changes[row.addr] == changes_before + 1 and soa[row.addr] == serial
                                          for row in self.bench.rows):
                break
            if time.monotonic() > limit:
                behind = [row.name for row in self.bench.rows if soa.get(row.addr) != serial]
                fail(f"change {number}: not every row took up serial {serial} in time: {behind}")
            time.sleep(0.2)
        propagation = self.family(samples, "tz61_dns_propagation_seconds")
        real = {}
        for row in self.bench.rows:
            if row.peer == "delayed":
                real[row.addr] = switched[row] - serial
            else:
                at = poller.seen(row.peer, serial)
                if at is None:
                    fail(f"change {number}: the test never saw the {row.peer} NSD serve {serial}")
                real[row.addr] = at - serial
        wrong = []
        for row in self.bench.rows:
            got, delay = propagation.get(row.addr), real[row.addr]
            if got is None or not delay - SLACK <= got <= delay + INTERVAL + SLACK:
                wrong.append(f"{row.name} {row.addr} ({row.peer}): gauge {got}, real delay {delay:.2f} s")
        if wrong:
            fail(f"change {number}: gauges outside one interval after the real delay:\n  " + "\n  ".join(wrong))
        self.say(f"change {number}: serial {serial}, every row within one interval ({INTERVAL} s) of its delay")
        shown = set()
        for row in sorted(self.bench.rows, key=lambda r: real[r.addr]):
            kind = row.name if row.peer == "delayed" else row.peer
            if kind in shown:
                continue
            shown.add(kind)
            same = [r for r in self.bench.rows if (r.name if r.peer == "delayed" else r.peer) == kind]
            values = sorted({propagation[r.addr] for r in same})
            self.say(f"  {kind:9} {len(same):2} rows: real delay {real[row.addr]:6.2f} s, gauge "
                     f"{', '.join(f'{v:g}' for v in values)} s")
        return serial, propagation

    def check_down_and_ahead(self, serial, propagation):
        rows = {row.name: row for row in self.bench.rows_of("delayed")}
        down, ahead = rows[DOWN], rows[AHEAD]
        future = int(time.time()) + 3600
        self.bench.set_dns({down: {"serial": serial - 100}, ahead: {"serial": future}})
        samples = self.rounds(2)
        self.unchanged("a serial gone down or ahead", samples, propagation, {down: serial - 100, ahead: future})
        if self.family(samples, "tz61_dns_valid")[ahead.addr] != 3:
            fail("a serial ahead of the clock does not give validity 3")
        self.bench.set_dns({})
        samples = self.rounds(2)
        self.unchanged("back from down and ahead", samples, propagation, {down: serial, ahead: serial})
        self.say(f"a serial gone down ({DOWN}) or an hour ahead ({AHEAD}), and back, for two rounds each: "
                 "gauges and counters unchanged")

    def unchanged(self, what, samples, propagation, serials):
        soa = self.family(samples, "tz61_dns_soa")
        now = self.family(samples, "tz61_dns_propagation_seconds")
        changes = self.family(samples, "tz61_dns_serial_changes_total")
        for row, expected in serials.items():
            if soa[row.addr] != expected:
                fail(f"{what}: {row.name} serves {soa[row.addr]}, expected {expected}")
            if now[row.addr] != propagation[row.addr] or changes[row.addr] != 1:
                fail(f"{what}: {row.name} propagation {now[row.addr]} (was {propagation[row.addr]}), "
                     f"changes {changes[row.addr]}")


def quantile(q, values):
    """PromQL's quantile(): linear between the ranks."""
    values = sorted(values)
    rank = q * (len(values) - 1)
    low = int(rank)
    high = min(low + 1, len(values) - 1)
    return values[low] + (values[high] - values[low]) * (rank - low)


def check_prometheus(run, prom, propagation, started):
    """The recorded spread equals the gauges', and the dashboard's propagation queries have data of
    the exporter's job only."""
    values = list(propagation.values())
    want = {"median": quantile(0.5, values), "p95": quantile(0.95, values), "max": max(values)}
    deadline = time.monotonic() + 20
    while True:
        got = {}
        for level in ("instance", "job"):
            for name in want:
                result = prom.query(f"{level}:tz61_dns_propagation:{name}_seconds")
                got[(level, name)] = result[0][1] if len(result) == 1 else None
        if all(abs((got[(level, name)] or -1) - want[name]) < 1e-6 for level, name in got):
            break
        if time.monotonic() > deadline:
            fail(f"recorded spread {got}, the gauges give {want}")
        time.sleep(0.5)
    health = {rule["name"]: rule["health"] for group in prom.rules() for rule in group["rules"]}
    if health.get("TZ61DNSPropagationSlow") != "ok" or any(h != "ok" for h in health.values()):
        fail(f"rules not ok: {health}")
    with open(os.path.join(lab.SOURCE_DIR, "deploy", "grafana", "tz61-stats.json"), encoding="utf-8") as f:
        dashboard = json.load(f)
    variables = deploy_queries.variables_at_all(dashboard, prom.query)
    queries = [(where, expr) for where, expr in deploy_queries.dashboard_queries(dashboard)
               if not where.startswith("variable") and deploy_queries.needs_change(expr)]
    if not queries:
        fail("the dashboard has no propagation query")
    for where, expr in queries:
        result = prom.query_range(deploy_queries.substitute(expr, variables), started, time.time(), step=2)
        if not result or any(labels.get("job", "tz61") != "tz61" for labels, _ in result):
            fail(f"{where}: {expr} gives {result[:3]}")
    run.say(f"prometheus: spread median {want['median']:g} s, 95th percentile {want['p95']:g} s, "
            f"slowest {want['max']:g} s recorded per instance and per job; {len(queries)} dashboard "
            "queries of the propagation row with data")


def main():
    rows = table()
    with lab.Lab(rows, binary=netns.binary()) as bench:
        run = Run(bench)
        poller = Poller(bench)
        try:
            run.start_service()
            started = time.time()
            prom = Prometheus(bench, "rules", PROM_PORT, f"127.0.0.1:{PORT}", rules=[
                os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", "rules", "tz61.rules.yml")], interval="2s")
            prom.wait_ready()

            run.rounds(1)
            run.check_fresh("first round")
            run.say("first round: no propagation series, 64 change counters at 0")

            serial, propagation = run.change(1, poller, 0)
            check_prometheus(run, prom, propagation, started)
            run.check_down_and_ahead(serial, propagation)

            run.stop_service()
            run.start_service()
            for count in (1, 2):
                run.rounds(1)
                run.check_fresh(f"round {count} after the restart")
            run.say("restart: two rounds without propagation series, counters at 0")

            run.change(2, poller, 0)
            run.stop_service()
            print("PASS: propagation seen within one interval of the real delays", flush=True)
        except BaseException:
            if run.service is not None:
                print("--- service stderr (tail)\n" + run.service.stderr()[-6000:], file=sys.stderr)
            raise
        finally:
            poller.close()
            if run.service is not None:
                run.service.close()


if __name__ == "__main__":
    main()
