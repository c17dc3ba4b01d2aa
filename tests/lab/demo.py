#!/usr/bin/env python3
"""Demo: the service in the lab (see lab.py), as root.

Brings the lab up in a private network namespace, runs the service in it with
a short refresh interval, waits for the first round of collection, prints the
64 servers as /metrics shows them and the commit gauges, then stops
everything it started.

Usage: demo.py [--binary build/tz61-stats] [--refresh SECONDS (15)] [--mismatch]
"""

import argparse
import os
import signal
import subprocess
import sys
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402

PORT = 8001
MEANING = {0: "newest master serial", 1: "serial of a master", 2: "serial no master has",
           3: "no answer / too old / ahead"}
PEER = {"newest": "NSD, newest serial", "lagging": "NSD, lagging master's serial",
        "stray": "NSD, serial of no master", "old": "NSD, serial 26 h old", "future": "NSD, serial a day ahead",
        "silent": "responder, silent", "third": "responder, answers 3rd try", "slow": "responder, 600 ms",
        "cname": "responder, CNAME", "double": "responder, two records", "flaky": "responder, answers"}


def scrape():
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/metrics", timeout=5) as response:
        return lab.parse_exposition(response.read().decode())


def by_addr(samples, name):
    return {labels["addr"]: value for n, labels, value in samples if n == name}


def wait_first_tick(proc, limit):
    """Scrapes until every row has its validity code and the commit gauges
    (which the second source sets after the DNS source) are there."""
    deadline = time.monotonic() + limit
    samples = []
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"the service ended with status {proc.returncode}")
        try:
            samples = scrape()
        except OSError:
            samples = []
        names = [n for n, labels, _ in samples]
        if names.count("tz61_dns_valid") == 64 and names.count("tz61_dns_commit") == 2:
            return samples
        time.sleep(0.2)
    if [n for n, _, _ in samples].count("tz61_dns_valid") == 64:
        print("(no tz61_dns_commit series: this binary has no commit source)")
        return samples
    sys.exit(f"no complete round of collection within {limit} s")


def show(bench, samples):
    soa, rtt, valid = (by_addr(samples, f"tz61_dns_{n}") for n in ("soa", "rtt", "valid"))
    columns = ("role", "owner", "name", "addr", "serial", "RTT ms", "valid", "lab peer")
    table = []
    for row in bench.rows:
        code = valid.get(row.addr)
        table.append((row.role, row.owner, row.name, row.addr,
                      "-" if row.addr not in soa else f"{soa[row.addr]:.0f}",
                      "-" if row.addr not in rtt else f"{rtt[row.addr]:.0f}",
                      "-" if code is None else f"{code:.0f} {MEANING[int(code)]}",
                      PEER.get(row.peer, row.peer)))
    widths = [max(len(str(line[i])) for line in table + [columns]) for i in range(len(columns))]
    for line in [columns, tuple("-" * w for w in widths)] + table:
        print("  ".join(str(cell).ljust(width) for cell, width in zip(line, widths)).rstrip())
    print()
    commit = {labels.get("metric"): value for n, labels, value in samples if n == "tz61_dns_commit"}
    for metric in ("update", "invalid"):
        if metric in commit:
            print(f'tz61_dns_commit{{metric="{metric}"}} {commit[metric]:g}')


def log_summary(path):
    counts = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            start = line.find(' msg="')
            if start >= 0:
                msg = line[start + 6:line.find('"', start + 6)]
                counts[msg] = counts.get(msg, 0) + 1
    print("\nlog lines of the service:")
    for msg, count in counts.items():
        print(f"  {count:3} x {msg}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(lab.SOURCE_DIR, "build", "tz61-stats"))
    # Longer than a round (about 12 s), so that no tick is owed when the demo
    # stops the service and the stop comes at once.
    parser.add_argument("--refresh", type=int, default=15, help="refresh interval in seconds")
    parser.add_argument("--mismatch", action="store_true", help="let explorer and master disagree")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no binary at {binary}: run scripts/build.sh build")

    lab.enter()
    with lab.Lab() as bench:
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        explorer = "7d0e" + commit[4:] if args.mismatch else commit.upper()
        bench.set_registry(lab.explorer_commit(explorer), lab.master_commit(commit))
        print(f"lab: {len(bench.rows)} server addresses, 5 NSD instances, a faulty-server responder, "
              f"explorer at {lab.EXPLORER_NAME}:{lab.EXPLORER_PORT}, "
              f"master at [{lab.MASTER_HTTP_ADDR}]:{lab.MASTER_HTTP_PORT}")
        log_path = bench.path("service.log")
        with open(log_path, "w", encoding="utf-8") as log:
            proc = bench.spawn("tz61-stats", [binary, "--Refresh", f"{args.refresh}s",
                                              "--BindAddress", f"127.0.0.1:{PORT}"],
                               stdout=log, stderr=log)
        print(f"service: --Refresh {args.refresh}s; the first round comes after {args.refresh} s "
              "and takes about 12 s (silent servers are tried three times, 4 s each)\n")
        try:
            wait_first_tick(proc, args.refresh + 40)
            time.sleep(0.3)  # a scrape may have met the gauges half set
            show(bench, scrape())
        finally:
            if proc.poll() is None:
                proc.send_signal(signal.SIGINT)
                try:
                    proc.wait(30)
                except subprocess.TimeoutExpired:
                    pass
            log_summary(log_path)


if __name__ == "__main__":
    main()
