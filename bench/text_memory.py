#!/usr/bin/env python3
"""Memory of the failure-text path: rounds in which some rows give answers
whose text goes into the log at every try, against the lab.

Two rows of the table answer with `--behaviour` (default nodata: NOERROR,
no answer, the SOA in authority; each try writes a warning with the
answer's presentation text, "resp"); the other 62 answer at once. The
service runs at `--Refresh 50ms`. Rounds are counted by those warnings (two
rows, three tries each: six a round).

Figures: VmRSS and its anonymous part at round 100 and then every 500 rounds
up to round 4,000, and the growth from round 100 to the last. Target: at
most +512 KiB.

Usage (root): bench/text_memory.py [--binary build-load/tz61-stats]
              [--behaviour nodata] [--rounds 4000] [--limit 600]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

TARGET_KIB = 512
FIRST = 100
EVERY = 500
ROWS = (10, 30)  # the rows that fail, by position in the table
WARNINGS_PER_ROUND = 3 * len(ROWS)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--behaviour", default="nodata", help="a DNS peer behaviour for the two rows")
    parser.add_argument("--rounds", type=int, default=4000)
    parser.add_argument("--limit", type=float, default=600, help="seconds at most")
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)

    sl.enter()
    samples = []  # (round, stats)
    with sl.BenchLab(binary) as bench:
        rows = bench.rows
        behaviour = {row.host: "answer" for row in rows}
        for i in ROWS:
            behaviour[rows[i].host] = args.behaviour
        bench.start_dns(behaviour, queries=False, round_gap=0.02)
        service = sl.Service(bench, binary, "50ms", log_level="warn")
        wanted = [FIRST] + list(range(EVERY, args.rounds + 1, EVERY))
        if wanted[-1] != args.rounds:
            wanted.append(args.rounds)
        deadline = time.monotonic() + args.limit
        counted_lines = counted = 0
        while wanted and time.monotonic() < deadline and service.alive():
            with service.lock:
                warnings = sum(1 for _, line in service.lines[counted_lines:] if "level=warning" in line)
                counted_lines = len(service.lines)
            counted += warnings
            rounds = counted // WARNINGS_PER_ROUND
            if rounds >= wanted[0]:
                samples.append((rounds, service.stats()))
                wanted.pop(0)
            time.sleep(0.01)
        status = service.stop()
        with service.lock:
            other = [line for _, line in service.lines if "level=error" in line or "level=fatal" in line]

    print(f"Failure-text memory: {os.path.basename(binary)}, two rows {args.behaviour!r}, --Refresh 50ms")
    print()
    print("| Round | VmRSS KiB | anonymous KiB |")
    print("|---:|---:|---:|")
    for rounds, s in samples:
        print(f"| {rounds} | {s['rss_kib']} | {s['anon_kib']} |")
    failures = []
    if len(samples) >= 2:
        growth = samples[-1][1]["rss_kib"] - samples[0][1]["rss_kib"]
        anon = samples[-1][1]["anon_kib"] - samples[0][1]["anon_kib"]
        print()
        print(f"growth from round {samples[0][0]} to round {samples[-1][0]}: VmRSS {growth:+d} KiB, "
              f"anonymous {anon:+d} KiB (target at most +{TARGET_KIB} KiB)")
        if growth > TARGET_KIB:
            failures.append(f"VmRSS grew {growth} KiB")
        if samples[-1][0] < args.rounds:
            failures.append(f"only {samples[-1][0]} rounds within {args.limit:g} s")
    else:
        failures.append("fewer than two samples")
    if other:
        failures.append(f"{len(other)} lines that are not warnings, e.g. {other[0][:200]!r}")
    sl.conclude(status, failures)


if __name__ == "__main__":
    main()
