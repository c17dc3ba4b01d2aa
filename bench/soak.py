#!/usr/bin/env python3
"""Soak: 10,000 ticks at a short refresh interval (20 ms) against the lab,
every DNS peer answering at once on loopback, the registry peers agreeing
(so after the first tick the commit source only updates its age gauge).

Figures: VmRSS, its anonymous part, open fds and threads of the service,
sampled every 1,000 ticks (ticks counted at the DNS peers: the first query of
each round); the ticks' spacing (a round that overruns the interval makes the
next tick late and drops the ones after); queries per round (64: every probe
answered at the first try); warnings in the log. Stops after --ticks ticks or
--limit seconds, whichever comes first.

Usage (root): bench/soak.py [--binary build-load/tz61-stats] [--interval-ms 20]
              [--ticks 10000] [--limit 600]
"""

import argparse
import os
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

ROWS = len(sl.lab.load_rows())  # the table's size, from the table itself

FLAT_RSS_MIB = 1.0   # growth from the second sample to the last that counts as growth


def quiet_stats(service, interval):
    """The figures between two rounds: a round holds one probe socket per row
    open for its ~1 ms, so of a few readings across an interval the one with
    the fewest open fds is taken."""
    readings = []
    for _ in range(5):
        readings.append(service.stats())
        time.sleep(interval / 5)
    return min(readings, key=lambda s: s["fds"])


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--interval-ms", type=int, default=20)
    parser.add_argument("--ticks", type=int, default=10000)
    parser.add_argument("--every", type=int, default=1000, help="ticks between samples")
    parser.add_argument("--limit", type=float, default=600.0, help="seconds at most")
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)
    interval = args.interval_ms / 1000

    sl.enter()
    failures = []
    with sl.BenchLab(binary) as bench:
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        bench.set_registry(sl.lab.explorer_commit(commit), sl.lab.master_commit(commit))
        bench.start_dns(sl.all_answer(bench), queries=False, round_gap=interval / 2)
        service = sl.Service(bench, binary, f"{args.interval_ms}ms")
        if not service.wait_line(r'msg="Starting data collection"', 10):
            sys.exit("no start line")
        started = time.monotonic()
        rounds = []      # (kernel time, queries of the round before)
        samples = []     # (ticks, seconds, stats)
        next_sample = 1  # the first sample after the first tick, then every `every`
        while time.monotonic() - started < args.limit and service.alive():
            for e in bench.dns_log.new():
                if "round" in e:
                    rounds.append((e["time"], e["prev"]))
            if len(rounds) >= next_sample:
                samples.append((len(rounds), time.monotonic() - started, quiet_stats(service, interval)))
                next_sample = args.every if next_sample == 1 else next_sample + args.every
            if len(rounds) >= args.ticks:
                break
            time.sleep(0.05)
        elapsed = time.monotonic() - started
        time.sleep(0.3)
        for e in bench.dns_log.new():
            if "round" in e:
                rounds.append((e["time"], e["prev"]))
        final = quiet_stats(service, interval)
        status = service.stop()
        log = service.log()

    ticks = len(rounds)
    print(f"soak: {os.path.basename(binary)}, --Refresh {args.interval_ms}ms, {ROWS} DNS peers answering, "
          f"{os.cpu_count()} CPUs")
    print(f"{ticks} ticks in {elapsed:.1f} s" + ("" if ticks >= args.ticks else
                                                 f" (stopped by the {args.limit:g} s limit)"))
    print()
    print("| Ticks | Seconds | VmRSS MiB | Anonymous MiB | Open fds | Threads |")
    print("|---:|---:|---:|---:|---:|---:|")
    for n, seconds, s in samples:
        print(f"| {n} | {seconds:.1f} | {s['rss_kib'] / 1024:.2f} | {s['anon_kib'] / 1024:.2f} | {s['fds']} | "
              f"{s['threads']} |")
    print(f"| end ({ticks}) | {elapsed:.1f} | {final['rss_kib'] / 1024:.2f} | {final['anon_kib'] / 1024:.2f} | "
          f"{final['fds']} | {final['threads']} |")

    if ticks < args.ticks:
        failures.append(f"only {ticks} of {args.ticks} ticks")
    if len(samples) >= 3:
        second, last = samples[1][2], samples[-1][2]
        grown = (last["rss_kib"] - second["rss_kib"]) / 1024
        anon = (last["anon_kib"] - second["anon_kib"]) / 1024
        print(f"\nfrom tick {samples[1][0]} to tick {samples[-1][0]}: VmRSS {grown:+.2f} MiB, anonymous {anon:+.2f} MiB, "
              f"fds {last['fds'] - second['fds']:+d}, threads {last['threads'] - second['threads']:+d}")
        if grown > FLAT_RSS_MIB or anon > FLAT_RSS_MIB:
            failures.append(f"memory grew by {grown:.2f} MiB (anonymous {anon:.2f} MiB)")
        if last["fds"] != second["fds"] or last["threads"] != second["threads"]:
            failures.append("open fds or threads changed")

    times = [t for t, _ in rounds]
    gaps = [(b - a) * 1e3 for a, b in zip(times, times[1:])]
    if gaps:
        late = sum(1 for g in gaps if g > args.interval_ms * 1.5)
        grid = round((times[-1] - times[0]) / interval) + 1
        print(f"tick spacing ms: min {min(gaps):.2f}, median {sl.percentile(gaps, 50):.2f}, "
              f"p99 {sl.percentile(gaps, 99):.2f}, p99.9 {sl.percentile(gaps, 99.9):.2f}, max {max(gaps):.2f}; "
              f"gaps over 1.5 intervals: {late}")
        print(f"ticks on the grid from the first to the last: {grid}, seen {len(times)} "
              f"(dropped: {grid - len(times)})")
    sizes = [p for _, p in rounds[1:]]
    if sizes:
        odd = sum(1 for p in sizes if p != ROWS)
        print(f"queries per round: min {min(sizes)}, max {max(sizes)}; rounds with other than {ROWS}: {odd}")
    sl.check_warnings(log, failures, show=3)
    sl.conclude(status, failures)


if __name__ == "__main__":
    main()
