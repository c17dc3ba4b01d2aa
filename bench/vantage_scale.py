#!/usr/bin/env python3
"""What the central Prometheus of several vantage points costs: the lab of
tests/lab/vantage.py at the shipped interval (--Refresh 1m, scrapes and
remote write at 60 s), three vantage points behind links of 2, 30 and 120 ms,
with one exporter each and then with ten each (30 exporters, 30 instances),
every configuration in fresh namespaces of its own.

For each it waits until every instance's 64 servers are at the centre, then
reads the central Prometheus's own /metrics at the start and the end of a
measured stretch: head series, samples appended per second, resident memory
and Go heap in use, and the remote-write bytes each vantage Prometheus sent.
The central Prometheus's memory before any vantage point writes to it is the
reference, taken in the same run. It evaluates the shipped rules at the same
interval, as a deployment's would; their recorded series are counted apart.

    python3 bench/vantage_scale.py [--binary build-test/tz61-stats] [--exporters 1,10] [--measure 180]

Root is needed (namespaces). The DNS peer is the one beside the binary.
"""

import argparse
import json
import os
import subprocess
import sys
import time
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "lab"))

DELAYS = {"a": 2, "b": 30, "c": 120}
SERVERS = 64
READY_LIMIT = 240  # s for every instance's series to reach the centre (the first tick comes after 60 s)


def metrics(url):
    """{name: sum of its samples} of a text exposition."""
    import lab
    with urllib.request.urlopen(url, timeout=10) as response:
        text = response.read().decode()
    totals = {}
    for name, _, value in lab.parse_exposition(text):
        totals[name] = totals.get(name, 0.0) + value
    return totals


def one(binary, exporters, measure):
    """One configuration, inside namespaces of its own; prints its figures as one JSON line."""
    import lab
    lab.enter()
    os.environ["TZ61_BINARY"] = binary
    import vantage
    with lab.Lab(lab.load_rows(), binary=binary) as bench:
        rules = os.path.join(SOURCE_DIR, "deploy", "prometheus", "rules", "tz61.rules.yml")
        central = vantage.Central(bench, interval="60s", rules=[rules])
        central.wait_ready()
        own = f"http://127.0.0.1:{vantage.CENTRAL_PORT}/metrics"
        empty = metrics(own)
        points = [vantage.VantagePoint(bench, i, name, delay, exporters=exporters, refresh="1m",
                                       interval="60s").start() for i, (name, delay) in enumerate(DELAYS.items())]
        try:
            instances = len(points) * exporters
            started = time.monotonic()
            while True:
                counts = central.query('count by (instance) (tz61_dns_valid{job="tz61"})')
                if len(counts) == instances and all(value == SERVERS for _, value in counts):
                    break
                if time.monotonic() - started > READY_LIMIT:
                    raise RuntimeError(f"{len(counts)} of {instances} instances at the centre after {READY_LIMIT} s")
                time.sleep(2)
            ready = time.monotonic() - started
            # One more round, so the series of both ticks' kinds (soa, rtt, stime after answers) are in.
            time.sleep(60)
            first, t0 = metrics(own), time.monotonic()
            sent0 = [metrics(f"http://{p.addr}:{vantage.PROMETHEUS_PORT}/metrics") for p in points]
            time.sleep(measure)
            last, t1 = metrics(own), time.monotonic()
            sent1 = [metrics(f"http://{p.addr}:{vantage.PROMETHEUS_PORT}/metrics") for p in points]
            # The series by their source: what the vantage points wrote, what the shipped rules record
            # (named level:metric:operation; those across vantage points apart) and the alerts' own.
            def count(selector):
                result = central.query(f"count({selector})")
                return result[0][1] if result else 0
            series = {labels.get("vantage", ""): value for labels, value in
                      central.query('count by (vantage) ({vantage!="", __name__!~".+:.+:.+|ALERTS.*"})')}
            sent_name = next((n for n in ("prometheus_remote_storage_sent_bytes_total",
                                          "prometheus_remote_storage_bytes_total") if n in sent1[0]), None)
            figures = {
                "vantages": len(points), "exporters": exporters, "instances": instances,
                "ready_s": round(ready, 1), "measure_s": round(t1 - t0, 1),
                "head_series": last["prometheus_tsdb_head_series"],
                "series_by_vantage": series,
                "written_series": count('{job="tz61", __name__!~".+:.+:.+|ALERTS.*"}'),
                "recorded_series": count('{__name__=~".+:.+:.+"}'),
                "recorded_job_series": count('{__name__=~"job.*:.+:.+"}'),
                "alert_series": count('{__name__=~"ALERTS.*"}'),
                "samples_per_s": (last["prometheus_tsdb_head_samples_appended_total"]
                                  - first["prometheus_tsdb_head_samples_appended_total"]) / (t1 - t0),
                "rss_mib": last["process_resident_memory_bytes"] / 2**20,
                "heap_mib": last["go_memstats_heap_inuse_bytes"] / 2**20,
                "empty_rss_mib": empty["process_resident_memory_bytes"] / 2**20,
                "empty_heap_mib": empty["go_memstats_heap_inuse_bytes"] / 2**20,
                "vantage_rss_mib": [m["process_resident_memory_bytes"] / 2**20 for m in sent1],
                "sent_bytes_per_s": [(b.get(sent_name, 0) - a.get(sent_name, 0)) / (t1 - t0)
                                     for a, b in zip(sent0, sent1)] if sent_name else None,
            }
            print("FIGURES " + json.dumps(figures), flush=True)
        finally:
            for p in points:
                p.close()


def main():
    parser = argparse.ArgumentParser(description=__doc__.split("\n\n")[0])
    parser.add_argument("--binary", default=os.environ.get("TZ61_BINARY",
                                                           os.path.join(SOURCE_DIR, "build-test", "tz61-stats")))
    parser.add_argument("--exporters", default="1,10", help="exporters per vantage point, one run each")
    parser.add_argument("--measure", type=int, default=180, help="seconds of the measured stretch")
    parser.add_argument("--one", type=int, help=argparse.SUPPRESS)
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if args.one is not None:
        one(binary, args.one, args.measure)
        return
    if not os.access(binary, os.X_OK):
        sys.exit(f"no binary at {binary}")
    results = []
    for exporters in [int(n) for n in args.exporters.split(",")]:
        # A child of its own for each configuration: fresh namespaces, nothing left of the last one.
        env = {k: v for k, v in os.environ.items() if k not in ("TZ61_LAB_NS", "TZ61_IN_NETNS")}
        done = subprocess.run([sys.executable, os.path.abspath(__file__), "--binary", binary, "--one", str(exporters),
                               "--measure", str(args.measure)], env=env, capture_output=True, text=True,
                              timeout=READY_LIMIT + args.measure + 180)
        lines = [line for line in done.stdout.splitlines() if line.startswith("FIGURES ")]
        if done.returncode != 0 or not lines:
            sys.exit(f"{exporters} exporters per vantage point: status {done.returncode}\n{done.stderr[-3000:]}")
        results.append(json.loads(lines[-1][len("FIGURES "):]))
        print(lines[-1], flush=True)
    print()
    print("| vantage points × exporters | instances | head series | recorded (across vantage points) | alerts "
          "| written per instance "
          "| per server and instance | samples/s | per instance | RSS MiB (empty) | heap MiB (empty) "
          "| remote write B/s per vantage |")
    print("|---|---|---|---|---|---|---|---|---|---|---|---|")
    for r in results:
        sent = ", ".join(f"{b:.0f}" for b in r["sent_bytes_per_s"]) if r["sent_bytes_per_s"] else "n/a"
        written = r["written_series"]
        print(f"| {r['vantages']} × {r['exporters']} | {r['instances']} | {r['head_series']:.0f} "
              f"| {r['recorded_series']:.0f} ({r['recorded_job_series']:.0f}) | {r['alert_series']:.0f} "
              f"| {written / r['instances']:.1f} | {written / r['instances'] / SERVERS:.2f} "
              f"| {r['samples_per_s']:.1f} | {r['samples_per_s'] / r['instances']:.2f} "
              f"| {r['rss_mib']:.0f} ({r['empty_rss_mib']:.0f}) | {r['heap_mib']:.0f} ({r['empty_heap_mib']:.0f}) "
              f"| {sent} |")


if __name__ == "__main__":
    main()
