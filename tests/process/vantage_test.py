#!/usr/bin/env python3
"""Three vantage points of the lab (tests/lab/vantage.py), each an exporter in a
network namespace of its own behind a link of its own delay (2, 30 and 120 ms)
to the lab's servers, scraped by a Prometheus of its own (external label
vantage) that sends what it scrapes to a central Prometheus by remote write.

The central Prometheus loads the shipped rules, and so does a second one that
scrapes the three exporters directly (no vantage label): both must show the
same alerts per cause (about a vantage point by its vantage label at the
centre, by its instance at the other). The rules' "for" durations are longer than the phases,
so an alert counts from when it is pending.

  phase       what changes                        at the central Prometheus
  steady      nothing                             64 tz61_dns_valid series per vantage point with its
                                                  vantage, job and instance; the lab's codes; each
                                                  vantage point's RTT its link's delay on top; one
                                                  ServerDown per faulty server (silent, CNAME, two
                                                  records), without instance
  path cut    a's link drops 10 servers'          valid 3 for those 10 at a only, 3 for the flaky row
              packets; the flaky server falls     at all three; one VantagePointCutOff about a (10
              silent                              servers), one ServerDown more (the flaky one)
  cut off     b's link drops what b's Prometheus  b's last samples stay at the centre, growing old; no
              sends to the centre (its exporter   StatsStalled about b (nor any other change of the
              and its probes go on); a minute     alerts) while they pass three intervals and more;
              later the link is back              then b's samples arrive again, the alerts as before
  exporter    c's exporter stops (SIGINT,         up{job="tz61"} 0 for c (c's Prometheus still writes),
  stopped     status 0)                           its series gone at once (the staleness markers
                                                  arrive too); one StatsDown about c, the rest as before

The exporters refresh every 16 s (a tick takes about 12 s: the silent rows
are probed in three rounds of 4 s); each phase waits for the tick that shows
it, so the faults need not fall between two ticks.
"""

import os
import statistics
import subprocess
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import lab  # noqa: E402

lab.enter()

import netns  # noqa: E402
import vantage  # noqa: E402
from prometheus import Prometheus  # noqa: E402

RULES = os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", "rules", "tz61.rules.yml")

REFRESH = "16s"
DELAYS = {"a": 2, "b": 30, "c": 120}   # ms, the links' round-trip delays
RTT_SLACK = 40                          # ms the median NSD answer may take beyond its link's delay
PHASE_LIMIT = 60                        # s for a phase to show at the central Prometheus
CUT = 10                                # servers a's link stops reaching
CAUSES = ("TZ61StatsDown", "TZ61StatsStalled", "TZ61StatsVantagePointSilent", "TZ61DNSUnreachable",
          "TZ61DNSIPVersionUnreachable", "TZ61DNSVantagePointCutOff", "TZ61DNSAllMastersDown", "TZ61DNSZoneStale",
          "TZ61DNSVantagePointZoneStale", "TZ61DNSMasterDown", "TZ61DNSServerDown")
CUT_OFF_AGE = 60                        # s: b's newest sample at the centre is this old before the cut ends
DIRECT_PORT = 19393


def alert_counts(prom, points):
    """{(alert, vantage point or None): count} of the alerts, pending or firing, of the causes that
    several vantage points share or that one of them alone has. An alert names its vantage point by
    its vantage label where it has one (at the centre), else by its instance (`points`: {instance:
    vantage point}), so that the two Prometheus servers' alerts compare."""
    counts = {}
    for labels, value in prom.query(f'count by (alertname, instance, vantage) '
                                    f'(ALERTS{{alertname=~"{"|".join(CAUSES)}"}})'):
        key = (labels["alertname"], labels.get("vantage") or points.get(labels.get("instance")))
        counts[key] = counts.get(key, 0) + int(value)
    return counts


def report(phase, prom, points):
    say(f"  alerts at the central Prometheus ({phase}): "
        + ", ".join(f"{name}{'{' + point + '}' if point else ''} x{count}"
                    for (name, point), count in sorted(alert_counts(prom, points).items(), key=str)))


def fail(text):
    raise AssertionError(text)


def say(text):
    print(text, flush=True)


def by_vantage(prom, expr, key="addr"):
    """{vantage: {labels[key]: value}} of an instant query."""
    result = {}
    for labels, value in prom.query(expr):
        result.setdefault(labels.get("vantage"), {})[labels.get(key)] = value
    return result


def wait_for(what, check):
    """Polls check() (None when it holds, else what is wrong) until it holds or PHASE_LIMIT passes."""
    deadline = time.monotonic() + PHASE_LIMIT
    while True:
        wrong = check()
        if wrong is None:
            return
        if time.monotonic() > deadline:
            fail(f"{what}: {wrong}")
        time.sleep(0.5)


def check_examples():
    """The shipped configurations of a vantage point and of the centre are valid for this Prometheus."""
    for name in ("vantage-point.yml", "central.yml"):
        path = os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", name)
        done = subprocess.run(["promtool", "check", "config", path], capture_output=True, text=True, timeout=60)
        if done.returncode != 0:
            fail(f"promtool check config {name}:\n{done.stdout}{done.stderr}")


def main():
    check_examples()
    rows = lab.load_rows()
    points, central = [], None
    with lab.Lab(rows, binary=netns.binary()) as bench:
        try:
            started = time.monotonic()
            points = [vantage.VantagePoint(bench, i, name, delay, refresh=REFRESH).start()
                      for i, (name, delay) in enumerate(DELAYS.items())]
            central = vantage.Central(bench, rules=[RULES])
            # The same rules on one Prometheus that scrapes the three exporters itself.
            targets = ", ".join(f"'{p.instances[0]}'" for p in points)
            direct = Prometheus(bench, "direct", DIRECT_PORT, config=(
                "global:\n  scrape_interval: 2s\n  scrape_timeout: 1s\n  evaluation_interval: 2s\n"
                f"rule_files:\n  - '{RULES}'\nscrape_configs:\n  - job_name: tz61\n    static_configs:\n"
                f"      - targets: [{targets}]\n        labels: {{exporter: tz61-stats}}\n"))
            for prom in [p.prometheus for p in points] + [central, direct]:
                prom.wait_ready()
            instances = {p.name: p.instances[0] for p in points}
            points_of = {instance: name for name, instance in instances.items()}
            (flaky,) = bench.rows_of("flaky")
            # The third-query rows count the queries of all three vantage points together, so which
            # one gets the answer is chance: here they answer every query.
            steady_dns = {row: "answer" for row in bench.rows_of("third")}
            bench.set_dns(steady_dns)
            nsd_rows = bench.rows_of(*lab.NSD_PEERS)
            # Servers of the newest serial other than the masters: the others' codes stay as they are.
            newest = [row for row in bench.rows_of("newest") if row.role != "master"]
            # Half of each IP version, as a path that loses some prefixes of both would.
            cut = ([r for r in newest if r.ip == "4"][:CUT // 2] + [r for r in newest if r.ip == "6"][:CUT - CUT // 2])
            if len(cut) != CUT:
                fail(f"the lab has {len(cut)} rows of the newest serial to cut, {CUT} wanted")

            def expected(name, cut_rows=(), silent=()):
                codes = {row.addr: lab.EXPECTED_VALID[row.peer] for row in rows}
                for row in list(silent) + (list(cut_rows) if name == "a" else []):
                    codes[row.addr] = 3
                return codes

            def check_alerts(want, at=None):
                """None when the alerts of the causes in question, pending or firing (the rules' "for"
                durations are longer than the phases), are exactly `want` at both Prometheus servers
                (or at those of `at`)."""
                for prom in at or (central, direct):
                    got = alert_counts(prom, points_of)
                    if got != want:
                        return f"{prom.name}: alerts {got}, expected {want}"
                return None

            def check_codes(want):
                valid = {}
                for labels, value in central.query("tz61_dns_valid"):
                    key = (labels.get("vantage"), labels.get("job"), labels.get("instance"))
                    valid.setdefault(key, {})[labels["addr"]] = value
                keys = {(name, "tz61", instances[name]) for name in want}
                if set(valid) != keys:
                    return f"series of {sorted(valid)}, expected {sorted(keys)}"
                for name, codes in want.items():
                    got = valid[(name, "tz61", instances[name])]
                    wrong = {a: (got.get(a), c) for a, c in codes.items() if got.get(a) != c}
                    if wrong:
                        return f"vantage {name}: (got, expected) {dict(list(wrong.items())[:6])}"
                return None

            # Steady: every vantage point's 64 series with its labels, the lab's codes.
            wait_for("steady", lambda: check_codes({p.name: expected(p.name) for p in points}))
            faulty = len(bench.rows_of("silent", "cname", "double"))
            wait_for("steady alerts", lambda: check_alerts({("TZ61DNSServerDown", None): faulty}))
            report("steady", central, points_of)
            say(f"steady at {time.monotonic() - started:.1f} s: 64 series from each of "
                f"{', '.join(f'{n}={i}' for n, i in instances.items())}")
            up = by_vantage(central, 'up{job="tz61"}', "instance")
            if {v: list(s.values()) for v, s in up.items()} != {p.name: [1.0] for p in points}:
                fail(f"up of the exporters at the central Prometheus: {up}")

            # Each vantage point's RTT: its link's delay on top of the servers' own answer time.
            rtt = by_vantage(central, "tz61_dns_rtt")
            medians = {}
            for name, delay in DELAYS.items():
                values = [rtt[name][row.addr] for row in nsd_rows if row.addr in rtt.get(name, {})]
                if len(values) != len(nsd_rows):
                    fail(f"vantage {name}: RTT of {len(values)} of the {len(nsd_rows)} NSD rows")
                medians[name] = statistics.median(values)
                if not delay <= medians[name] < delay + RTT_SLACK:
                    fail(f"vantage {name}: median RTT {medians[name]} ms over a {delay} ms link")
                (slow,) = bench.rows_of("slow")
                if not 600 + delay <= rtt[name][slow.addr] < 1500 + delay:
                    fail(f"vantage {name}: slow row RTT {rtt[name][slow.addr]} ms")
            if not medians["a"] < medians["b"] < medians["c"]:
                fail(f"median RTTs not in the links' order: {medians}")
            say("median RTT of the NSD rows per vantage point (link delay): "
                + ", ".join(f"{n} {medians[n]:g} ms ({DELAYS[n]} ms)" for n in DELAYS))

            # Path cut at a, a server down for all.
            points[0].set_drop([row.host for row in cut])
            bench.set_dns({**steady_dns, flaky: "silent"})
            wait_for("path cut", lambda: check_codes(
                {p.name: expected(p.name, cut, [flaky]) for p in points}))
            path_cut = {("TZ61DNSServerDown", None): faulty + 1, ("TZ61DNSVantagePointCutOff", "a"): 1}
            wait_for("path cut alerts", lambda: check_alerts(path_cut))
            unreached = {labels["instance"]: value
                         for labels, value in central.query("instance:tz61_dns_unreached:count")}
            if unreached != {instances["a"]: CUT, instances["b"]: 0, instances["c"]: 0}:
                fail(f"servers unreached per vantage point: {unreached}")
            report("path cut", central, points_of)
            counts = by_vantage(central, "count by (vantage) (tz61_dns_valid == 3)", "vantage")
            say(f"path cut at {time.monotonic() - started:.1f} s: servers at valid 3 per vantage point "
                f"{ {v: int(c[v]) for v, c in sorted(counts.items())} } (a's link drops {len(cut)}, "
                f"the flaky server is silent)")

            # b cut off from the centre: what b's Prometheus sends is dropped on b's link, while its
            # exporter goes on probing. b's last samples stay at the centre for the five minutes of its
            # look-back; they are not a hung exporter, however old they grow. The direct Prometheus,
            # whose scrapes of b cross the same link, cannot scrape b meanwhile: only the centre counts.
            interval = float(REFRESH.rstrip("s"))
            cut_at = time.monotonic()
            points[1].set_drop([points[1].servers_addr])
            deadline = cut_at + CUT_OFF_AGE + PHASE_LIMIT
            while True:
                wrong = check_alerts(path_cut, at=[central])
                if wrong is not None:
                    fail(f"b cut off from the centre for {time.monotonic() - cut_at:.1f} s: {wrong}")
                (_, oldest), = central.query('time() - timestamp(tz61_collection_interval_seconds{vantage="b"})')
                if oldest > CUT_OFF_AGE:
                    break
                if time.monotonic() > deadline:
                    fail(f"b cut off from the centre: its newest sample there is only {oldest:.1f} s old")
                time.sleep(0.5)
            (_, age), = central.query(f'instance:tz61_collection_age:seconds{{instance="{instances["b"]}"}}')
            if not age <= 3 * interval:
                fail(f"b cut off from the centre: the age of its last round {age} s there")
            report("cut off", central, points_of)
            say(f"b cut off from the centre for {time.monotonic() - cut_at:.1f} s: its newest sample there "
                f"{oldest:.1f} s old ({oldest / interval:.1f} intervals), the age of its last round {age:.1f} s")
            points[1].set_drop([])

            def sends_again():
                (_, newest), = central.query('time() - timestamp(tz61_collection_interval_seconds{vantage="b"})')
                return None if newest < 3 * interval else f"b's newest sample at the centre {newest:.1f} s old"

            wait_for("b sends again", sends_again)
            wait_for("b sends again, alerts", lambda: check_alerts(path_cut))

            # Exporter c stopped: its up at 0, its series stale; a and b go on.
            service = points[2].services[0]
            service.interrupt()
            status = service.finish()
            if status != 0:
                fail(f"exporter c: status {status} after SIGINT")
            wait_for("exporter stopped", lambda: check_codes(
                {p.name: expected(p.name, cut, [flaky]) for p in points[:2]}))

            def exporter_down():
                up = by_vantage(central, 'up{job="tz61"}', "instance")
                want = {"a": {instances["a"]: 1.0}, "b": {instances["b"]: 1.0}, "c": {instances["c"]: 0.0}}
                return None if up == want else f"up {up}"

            wait_for("exporter stopped", exporter_down)
            wait_for("exporter stopped alerts", lambda: check_alerts({
                ("TZ61DNSServerDown", None): faulty + 1, ("TZ61DNSVantagePointCutOff", "a"): 1,
                ("TZ61StatsDown", "c"): 1}))
            report("exporter stopped", central, points_of)
            up = {v: list(s.values())[0] for v, s in sorted(by_vantage(central, 'up{job="tz61"}', "instance").items())}
            say(f"exporter stopped at {time.monotonic() - started:.1f} s: exporters' up {up}, "
                "c's tz61_dns_valid stale")
            say(f"PASS: three vantage points through remote write in {time.monotonic() - started:.1f} s")
        except BaseException:
            for p in points:
                for service in p.services:
                    print(f"--- exporter {p.name} stderr (tail)\n" + service.stderr()[-2000:], file=sys.stderr)
            if central is not None:
                print("--- central prometheus log\n" + central.log(), file=sys.stderr)
            raise
        finally:
            for p in points:
                p.close()


if __name__ == "__main__":
    main()
