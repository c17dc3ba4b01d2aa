#!/usr/bin/env python3
"""The whole service in the lab (tests/lab/lab.py), scraped by two real
Prometheus servers: one asks for the text format, the other, with native
histograms on, for the protocol-buffer format.

Six ticks, 16 s apart. Each takes about 12 s: the silent rows are probed in
three rounds of 4 s each, and the third-query rows answer in the last round.
That leaves about 4 s between the end of one tick and the start of the next
(no tick waits in the loop's one-tick mailbox); the peers are switched in that
gap.

The text-format Prometheus also loads the shipped rules and scrapes itself as
a second, unrelated job; at the end every query of the shipped dashboard runs
against it, as Grafana would send it with every variable at "All", and must
return data of the exporter's job only.

  tick  explorer             master                  flaky row   commit gauges
  1     commit A (upper)     commit B, other repo 1st answers     update 0, invalid 0, mismatch since 0
  2     HTML error page      (must not be asked)     silent      update -1, invalid -1
  3     commit A             no registry.git         answers     update -2, invalid -1
  4     commit A             commit B                answers     update 0, invalid ~48 (since tick 1)
  5     commit B (upper)     commit B                answers     update 0, invalid 0
  6     (not asked)          (not asked)             answers     update ~16, invalid 0

After each tick the test reads /metrics and waits until both Prometheus
servers show the same commit values and every row's validity code. At the end
SIGINT must stop the service with status 0, and its log must hold the probe
warnings of the faulty rows and the commit warnings.
"""

import json
import os
import re
import subprocess
import sys
import time
import zlib

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import lab  # noqa: E402

lab.enter()

import netns  # noqa: E402
from prometheus import Prometheus, ScrapeRecorder  # noqa: E402

INTERVAL = 16        # --Refresh, seconds
TICK_WORK = 12       # three probe rounds of 4 s
PORT = 18001
PROM_LIMIT = 12      # seconds for Prometheus to show a tick's values
HIGH_RTT = 500
OWN_FAMILIES = ("tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_stime", "tz61_dns_valid", "tz61_dns_propagation_seconds",
                "tz61_dns_serial_changes_total", "tz61_dns_commit")

EXPLORER_A = "9F2C61D0A4B7E3F85C1D2E3F4A5B6C7D8E9F0A1B"
MASTER_B = "5e7a0c3b9d1f2e4a6b8c0d2e4f6a8b0c2d4e6f80"
FAILED_EXPLORER = -1
FAILED_MASTER = -2


def fail(text):
    raise AssertionError(text)


def log_fields(line):
    """The key=value fields of one plain-layout log line."""
    fields = {}
    for key, value in re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', line):
        if value.startswith('"'):
            value = re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)),
                           value[1:-1])
        fields[key] = value
    return fields


class Run:
    def __init__(self, bench, service):
        self.lab = bench
        self.service = service
        self.start = time.monotonic()
        self.by_addr = {row.addr: row for row in bench.rows}
        self.prev = None        # samples of the previous tick
        self.report = []

    def say(self, text):
        print(text, flush=True)
        self.report.append(text)

    # --- /metrics

    def scrape(self):
        status, _, body = netns.get(f"http://127.0.0.1:{PORT}/metrics")
        if status != 200:
            fail(f"/metrics answered {status}")
        return lab.parse_exposition(body.decode())

    @staticmethod
    def family(samples, name, key="addr"):
        return {labels.get(key): (labels, value) for n, labels, value in samples if n == name}

    def commit(self, samples):
        series = self.family(samples, "tz61_dns_commit", "metric")
        return {metric: value for metric, (_, value) in series.items()}

    def wait_tick(self, tick, ready):
        """Scrapes until ready(commit values) holds for this tick's values."""
        deadline = self.start + tick * INTERVAL + TICK_WORK + 10
        while True:
            samples = self.scrape()
            commit = self.commit(samples)
            if len(commit) == 2 and ready(commit):
                # The commit source runs last in a tick: the DNS gauges are complete.
                return samples
            if time.monotonic() > deadline:
                if not commit and self.family(samples, "tz61_dns_valid"):
                    fail(f"tick {tick}: DNS gauges but no tz61_dns_commit series: the binary does not "
                         "list the commit source (DNSCommitMetrics)")
                fail(f"tick {tick}: commit gauges {commit} never became what was expected;\n"
                     + self.service.stderr()[-4000:])
            if self.service.proc.poll() is not None:
                fail(f"the service ended with {self.service.proc.returncode}:\n{self.service.stderr()}")
            time.sleep(0.1)

    # --- the DNS gauges of one tick

    def expected_valid(self, row, silent_flaky):
        if row.peer == "flaky" and silent_flaky:
            return 3
        return lab.EXPECTED_VALID[row.peer]

    def check_dns(self, tick, samples, silent_flaky):
        valid = self.family(samples, "tz61_dns_valid")
        soa = self.family(samples, "tz61_dns_soa")
        rtt = self.family(samples, "tz61_dns_rtt")
        stime = self.family(samples, "tz61_dns_stime")
        # The table in the binary is the lab's: the same label sets.
        got = sorted(tuple(sorted(labels.items())) for labels, _ in valid.values())
        want = sorted(tuple(sorted(row.labels().items())) for row in self.lab.rows)
        if len(valid) != len(self.lab.rows) or got != want:
            fail(f"tick {tick}: tz61_dns_valid label sets differ from the lab's table:\n{got}")
        elapsed = time.time() - self.lab.started + 1
        never = {"silent", "cname", "double"}
        for row in self.lab.rows:
            code = valid[row.addr][1]
            if code != self.expected_valid(row, silent_flaky):
                fail(f"tick {tick}: {row.peer} row {row.addr} has valid {code}")
            if row.peer in never:
                for name, family in (("soa", soa), ("rtt", rtt), ("stime", stime)):
                    if row.addr in family:
                        fail(f"tick {tick}: {row.peer} row {row.addr} never answered but has {name}")
                continue
            if row.addr not in soa or soa[row.addr][1] != self.lab.serial(row):
                fail(f"tick {tick}: {row.peer} row {row.addr}: soa {soa.get(row.addr)}, "
                     f"expected {self.lab.serial(row)}")
            ms = rtt[row.addr][1]
            if row.peer == "slow":
                if not 600 <= ms < 1500:
                    fail(f"tick {tick}: slow row rtt {ms}")
            elif not 0 <= ms < 200:
                fail(f"tick {tick}: {row.peer} row {row.addr} rtt {ms}")
            if row.peer == "future":
                if row.addr in stime:
                    fail(f"tick {tick}: a serial ahead of the clock got stime {stime[row.addr]}")
                continue
            age = stime[row.addr][1] - (self.lab.started - self.lab.serial(row))
            if not 0 <= age <= elapsed:
                fail(f"tick {tick}: {row.peer} row {row.addr}: stime {stime[row.addr][1]}")
        if silent_flaky:
            # A row that stops answering keeps soa, rtt and stime of its last answer.
            (flaky,) = self.lab.rows_of("flaky")
            for name in ("tz61_dns_soa", "tz61_dns_rtt", "tz61_dns_stime"):
                now, before = self.family(samples, name)[flaky.addr][1], self.family(self.prev, name)[flaky.addr][1]
                if now != before:
                    fail(f"tick {tick}: silent flaky row changed {name} from {before} to {now}")
        counts = {name: len(f) for name, f in (("valid", valid), ("soa", soa), ("rtt", rtt), ("stime", stime))}
        # Rows that never answer have no soa, rtt or stime; a serial ahead of
        # the clock has no stime.
        answering = sum(1 for row in self.lab.rows if row.peer not in never)
        ahead = sum(1 for row in self.lab.rows if row.peer == "future")
        if counts != {"valid": len(self.lab.rows), "soa": answering, "rtt": answering, "stime": answering - ahead}:
            fail(f"tick {tick}: series counts {counts}")
        return {row.addr: self.expected_valid(row, silent_flaky) for row in self.lab.rows}

    # --- Prometheus

    def check_prometheus(self, tick, proms, codes, commit):
        for prom in proms:
            deadline = time.monotonic() + PROM_LIMIT
            while True:
                up = prom.query('up{job="tz61"}')
                valid = {labels["addr"]: value for labels, value in prom.query("tz61_dns_valid")}
                seen = {labels["metric"]: value for labels, value in prom.query("tz61_dns_commit")}
                if [v for _, v in up] == [1.0] and valid == codes and seen == commit:
                    break
                if time.monotonic() > deadline:
                    wrong = {a: (v, codes.get(a)) for a, v in valid.items() if codes.get(a) != v}
                    fail(f"tick {tick}: prometheus {prom.name} shows up={up}, commit={seen} "
                         f"(expected {commit}), {len(valid)} valid series, wrong: {wrong}")
                time.sleep(0.3)
            histogram = {}
            for code in valid.values():
                histogram[int(code)] = histogram.get(int(code), 0) + 1
            self.say(f"  prometheus {prom.name:5}: up={up[0][1]:g} tz61_dns_valid codes "
                     f"{dict(sorted(histogram.items()))} ({len(valid)} series), "
                     f"tz61_dns_commit update={seen['update']:g} invalid={seen['invalid']:g}")
            if tick == 1:
                for expr in ("count(tz61_dns_soa)", "count(tz61_dns_rtt)", "count(tz61_dns_stime)",
                             'tz61_dns_rtt{name="office"}',
                             'tz61_dns_valid{addr=~"10.61.20.5[34]:53"}'):
                    result = [(labels.get("addr", ""), value) for labels, value in prom.query(expr)]
                    self.say(f"    {expr} -> {result}")


def main():
    rows = lab.load_rows()
    if not rows:
        fail("the lab's table has no rows")
    recorders = []
    service = None
    with lab.Lab(rows, binary=netns.binary()) as bench:
        (flaky,) = bench.rows_of("flaky")
        bench.set_registry(lab.explorer_commit(EXPLORER_A), lab.master_commit(MASTER_B))
        try:
            service = netns.Service("--Refresh", f"{INTERVAL}s", "--BindAddress", f"127.0.0.1:{PORT}")
            run = Run(bench, service)
            netns.wait_http(f"http://127.0.0.1:{PORT}/metrics")
            recorders = [ScrapeRecorder(19101, ("127.0.0.1", PORT)), ScrapeRecorder(19102, ("127.0.0.1", PORT))]
            rules = os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", "rules", "tz61.rules.yml")
            proms = [Prometheus(bench, "text", 19090, "127.0.0.1:19101", rules=[rules], scrape_itself=True),
                     Prometheus(bench, "proto", 19091, "127.0.0.1:19102", native_histograms=True)]
            for prom in proms:
                prom.wait_ready()

            # Before the first tick: none of the program's own families.
            early = {name for name, _, _ in run.scrape() if name in OWN_FAMILIES}
            if early:
                fail(f"{early} before the first tick")

            def tick(number, ready, silent_flaky=False):
                samples = run.wait_tick(number, ready)
                codes = run.check_dns(number, samples, silent_flaky)
                commit = run.commit(samples)
                run.say(f"tick {number} at {time.monotonic() - run.start:.1f} s: /metrics tz61_dns_commit "
                        f"update={commit['update']:g} invalid={commit['invalid']:g}")
                run.prev = samples
                return codes, commit

            # Tick 1: the commits differ.
            codes, commit = tick(1, lambda c: c == {"update": 0, "invalid": 0})
            bench.set_dns({flaky: "silent"})
            bench.set_registry(lab.EXPLORER_FAILURE, lab.master_commit(MASTER_B))
            run.check_prometheus(1, proms, codes, commit)

            # Tick 2: the explorer fails, the flaky row is silent.
            codes, commit = tick(2, lambda c: c == {"update": FAILED_EXPLORER, "invalid": -1}, True)
            bench.set_dns({})
            bench.set_registry(lab.explorer_commit(EXPLORER_A), lab.MASTER_FAILURE)
            run.check_prometheus(2, proms, codes, commit)

            # Tick 3: the master fails.
            codes, commit = tick(3, lambda c: c == {"update": FAILED_MASTER, "invalid": -1})
            bench.set_registry(lab.explorer_commit(EXPLORER_A), lab.master_commit(MASTER_B))
            run.check_prometheus(3, proms, codes, commit)

            # Tick 4: different again; the mismatch counts from tick 1, failures between.
            codes, commit = tick(4, lambda c: c["update"] == 0 and c["invalid"] > 0)
            if abs(commit["invalid"] - 3 * INTERVAL) > 2:
                fail(f"tick 4: invalid {commit['invalid']}, expected about {3 * INTERVAL}")
            bench.set_registry(lab.explorer_commit(MASTER_B.upper()), lab.master_commit(MASTER_B))
            run.check_prometheus(4, proms, codes, commit)

            # Tick 5: equal once lower-cased.
            codes, commit = tick(5, lambda c: c == {"update": 0, "invalid": 0})
            run.check_prometheus(5, proms, codes, commit)

            # Tick 6: agreed less than an hour ago, so nothing is fetched.
            codes, commit = tick(6, lambda c: c["update"] > 0)
            if abs(commit["update"] - INTERVAL) > 2 or commit["invalid"] != 0:
                fail(f"tick 6: commit gauges {commit}, expected update about {INTERVAL} and invalid 0")
            run.check_prometheus(6, proms, codes, commit)
            check_dashboard(run, proms[0])
            check_gzip(run)

            service.interrupt()
            status = service.finish()
            if status != 0:
                fail(f"status {status} after SIGINT:\n{service.stderr()[-3000:]}")
            ticks = check_log(run, service.stderr())
            check_peers(run, bench, recorders, ticks)
            print(f"PASS: six ticks, {len(rows)} rows, both formats", flush=True)
        except BaseException:
            if service is not None:
                print("--- service stderr (tail)\n" + service.stderr()[-6000:], file=sys.stderr)
            raise
        finally:
            if service is not None:
                service.close()
            for recorder in recorders:
                recorder.close()


def check_dashboard(run, prom):
    """Every query of the dashboard over the run so far, with the variables at "All" as Grafana
    fills them in from their own queries: data, and only from the exporter's job and instance.
    The lab's serials stand still, so the propagation queries have no data here (but must parse
    and keep to the job); propagation_test.py runs them against a change."""
    import deploy_queries
    with open(os.path.join(lab.SOURCE_DIR, "deploy", "grafana", "tz61-stats.json"), encoding="utf-8") as f:
        dashboard = json.load(f)
    groups = prom.rules()
    health = {rule["name"]: rule["health"] for group in groups for rule in group["rules"]}
    bad = {name: h for name, h in health.items() if h != "ok"}
    if not health or bad:
        fail(f"rules loaded in Prometheus: {len(health)}, not ok: {bad}")
    published = {name for name, _, _ in run.scrape()}
    missing = {"tz61_collection_duration_seconds", "tz61_collection_last_completion_timestamp_seconds",
               "tz61_collection_interval_seconds"} - published
    if missing:
        fail(f"the freshness gauges are not published: {sorted(missing)}")
    variables = deploy_queries.variables_at_all(dashboard, prom.query)
    if variables["job"] != deploy_queries.all_value(["tz61"]):
        fail(f'variable job: {variables["job"]}, expected only "tz61"')
    end = time.time()
    start = end - (time.monotonic() - run.start)
    empty, foreign = [], []
    queries = deploy_queries.dashboard_queries(dashboard)
    for where, expr in queries:
        if where.startswith("variable"):
            continue
        result = prom.query_range(deploy_queries.substitute(expr, variables), start, end, step=2)
        if not result and not where.startswith("annotation") and not deploy_queries.needs_change(expr):
            empty.append(f"{where}: {expr}")
        for labels, _ in result:
            if labels.get("job", "tz61") != "tz61" or labels.get("instance", f"127.0.0.1:19101") != "127.0.0.1:19101":
                foreign.append(f"{where}: {labels}")
    if empty or foreign:
        fail("dashboard queries against the lab:\n  " + "\n  ".join(
            [f"no data: {e}" for e in empty] + [f"other job: {f}" for f in foreign]))
    other = prom.query('count by (job) ({job="prometheus"})')
    run.say(f"dashboard: {len(queries)} queries with data of job tz61 only, beside "
            f"{int(other[0][1]) if other else 0} series of job prometheus; {len(health)} rules loaded")


def check_log(run, stderr):
    lines = [log_fields(line) for line in stderr.splitlines()]
    by_msg = {}
    for fields in lines:
        by_msg.setdefault(fields.get("msg"), []).append(fields)

    def probe_failures(row, msg="Failed to query DNS server"):
        return [f for f in by_msg.get(msg, []) if f" {row.addr} " in f.get("server", "")]

    # The slow row answers at every tick. A seventh tick may have begun before
    # the interrupt (the stop waits for it); count what the log holds.
    (slow,) = run.lab.rows_of("slow")
    high = by_msg.get("DNS Server high RTT", [])
    ticks = len(high)
    if ticks not in (6, 7):
        fail(f"{ticks} high RTT lines, one per tick expected: {high}")
    for row in run.lab.rows_of("silent"):
        found = probe_failures(row)
        if len(found) != 3 * ticks or not all("i/o timeout" in f["error"] and f["resp"] == "<nil> MsgHdr"
                                              for f in found):
            fail(f"silent row {row.addr}: {len(found)} failure lines, e.g. {found[:1]}")
    for row in run.lab.rows_of("third"):
        if len(probe_failures(row)) != 2 * ticks:
            fail(f"third-query row {row.addr}: {len(probe_failures(row))} failure lines")
    (flaky,) = run.lab.rows_of("flaky")
    if len(probe_failures(flaky)) != 3:
        fail(f"flaky row: {len(probe_failures(flaky))} failure lines, expected the 3 of tick 2")
    (cname,) = run.lab.rows_of("cname")
    found = probe_failures(cname, "DNS response was not an SOA")
    if len(found) != 3 * ticks or "CNAME" not in found[0]["resp"] or "error" in found[0]:
        fail(f"CNAME row: {found[:1]}")
    (double,) = run.lab.rows_of("double")
    found = probe_failures(double)
    if len(found) != 3 * ticks or found[0]["error"] != "<nil>" or "ANSWER: 2" not in found[0]["resp"]:
        fail(f"two-answer row: {found[:1]}")
    answering = [row for row in run.lab.rows if row.peer in lab.NSD_PEERS + ("slow",)]
    noisy = [row.addr for row in answering if probe_failures(row)]
    if noisy:
        fail(f"answering rows with failure lines: {noisy}")

    if any(f["server"] != slow.name or f["ipv"] != slow.ip or
                                 not f["result"].startswith(f"&{{{run.lab.serial(slow)} ") for f in high):
        fail(f"high RTT lines: {high}")
    ms = int(high[0]["result"].split()[1])
    if ms <= HIGH_RTT:
        fail(f"high RTT line with {ms} ms")

    mismatch = by_msg.get("DNS Commit Mismatch", [])
    if len(mismatch) != 2 or mismatch[0]["since"] != "0" or abs(float(mismatch[1]["since"]) - 3 * INTERVAL) > 2:
        fail(f"mismatch lines: {mismatch}")
    for f in mismatch:
        if f["level"] != "warning" or f["explorer"] != EXPLORER_A.lower() or f["master"] != MASTER_B:
            fail(f"mismatch line: {f}")
    for msg in ("Unable to parse explorer JSON", "Unable to find registry commit from master"):
        if len(by_msg.get(msg, [])) != 1:
            fail(f"{msg!r}: {by_msg.get(msg)}")
    run.say(f"log: {ticks} ticks, high RTT (first {high[0]['result']}, server={high[0]['server']}), "
            f"mismatch since {[f['since'] for f in mismatch]}")
    for msg in ("Failed to query DNS server", "DNS response was not an SOA", "DNS Server high RTT",
                "DNS Commit Mismatch", "Unable to parse explorer JSON",
                "Unable to find registry commit from master"):
        run.say(f"  {len(by_msg.get(msg, [])):3} x {msg}")
    if by_msg.get("DNS Commit Mismatch"):
        sample = [line for line in stderr.splitlines() if "DNS Commit Mismatch" in line][-1]
        run.say(f"  e.g. {sample}")
    return ticks


def check_gzip(run):
    """A gzip body of the service decodes as one gzip member with Python's
    zlib and with GNU gzip (an inflater of its own) to the same bytes, and to
    the same DNS families as a plain scrape and as curl's --compressed one
    (taken between two ticks, so those families do not change between them)."""
    url = f"http://127.0.0.1:{PORT}/metrics"

    def own(text):
        return [line for line in text.splitlines() if line.startswith(OWN_FAMILIES)]

    for _ in range(3):
        status, headers, raw = netns.get(url, headers={"Accept-Encoding": "gzip"})
        if status != 200 or headers.get("Content-Encoding") != "gzip":
            fail(f"gzip scrape: status {status}, Content-Encoding {headers.get('Content-Encoding')}")
        member = zlib.decompressobj(16 + zlib.MAX_WBITS)
        decoded = member.decompress(raw) + member.flush()
        if not member.eof or member.unused_data:
            fail(f"gzip body is not one complete member ({len(member.unused_data)} bytes after it)")
        gnu = subprocess.run(["gzip", "-dc"], input=raw, capture_output=True, check=True, timeout=10).stdout
        if gnu != decoded:
            fail("GNU gzip and zlib decode the body differently")
        plain = netns.get(url)[2].decode()
        curl = subprocess.run(["curl", "-sf", "--compressed", url], capture_output=True, check=True,
                              timeout=10).stdout.decode()
        if own(decoded.decode()) == own(plain) == own(curl) and own(plain):
            run.say(f"gzip: {len(raw)} bytes decode to {len(decoded)} (zlib, GNU gzip, curl agree with plain)")
            return
    fail("the gzip body's DNS families differ from a plain scrape's three times in a row")


def check_peers(run, bench, recorders, ticks):
    requests = [r["listener"] for r in bench.registry_requests()]
    counts = {service: requests.count(service) for service in ("explorer", "master")}
    if counts != {"explorer": 5, "master": 4}:
        fail(f"registry requests {requests}")
    # The third-query rows got three queries per tick, 4 s apart.
    for row in bench.rows_of("third"):
        times = [q["time"] for q in bench.dns_queries() if q["addr"] == row.host]
        if len(times) != 3 * ticks or not 7.5 < times[2] - times[0] < 9:
            fail(f"third-query row {row.addr}: queries at {times}")
    text, proto = (recorder.seen() for recorder in recorders)
    if not text or not all(s.get("content_type", "").startswith("text/plain; version=0.0.4") for s in text):
        fail(f"text scrapes: {text[:2]}")
    if not proto or not all(s.get("content_type", "").startswith("application/vnd.google.protobuf")
                            and "encoding=delimited" in s["content_type"] for s in proto):
        fail(f"protobuf scrapes: {proto[:2]}")
    # Prometheus asks for gzip at every scrape and got it: the bodies it read
    # (its values were checked at every tick) were the service's joined gzip
    # members, passed through as they came.
    for name, scrapes in (("text", text), ("proto", proto)):
        wrong = [s for s in scrapes if "gzip" not in (s.get("accept_encoding") or "")
                 or s.get("content_encoding") != "gzip"]
        if wrong:
            fail(f"{name} scrapes without gzip: {len(wrong)} of {len(scrapes)}, e.g. {wrong[0]}")
    for name, scrapes in (("text", text), ("proto", proto)):
        first = scrapes[0]
        run.say(f"scrapes {name}: {len(scrapes)}, Accept {first['accept']!r} -> {first['content_type']!r}, "
                f"encoding {first['content_encoding']}")


if __name__ == "__main__":
    main()
