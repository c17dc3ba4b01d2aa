#!/usr/bin/env python3
"""Scrape load while the collection loop ticks: the service in the lab with a
short refresh interval and every DNS peer answering, wrk with 256 connections
on /metrics for 30 s.

Figures: wrk's requests/s, latency and errors (non-2xx and socket errors must
be 0); the tick times as the DNS peers see them (the kernel's receive time of
the first query of each round), their drift from the grid of whole intervals;
open fds, VmRSS and threads of the service from /proc/<pid> before and after
the load.

Usage (root): bench/load_during_ticks.py [--binary build-load/tz61-stats]
              [--refresh 2] [--seconds 30] [--connections 256]
Needs wrk.
"""

import argparse
import os
import re
import shutil
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

ROWS = len(sl.lab.load_rows())  # the table's size, from the table itself

DRIFT_GOAL_MS = 10.0


def parse_wrk(out):
    def number(pattern, default=0):
        m = re.search(pattern, out, re.M)
        return m.group(1) if m else default

    def ms(text):
        m = re.match(r"([\d.]+)(us|ms|s)", text)
        if not m:
            return float("nan")
        return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]

    socket_errors = re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out)
    return {
        "requests": int(number(r"^\s*(\d+) requests in")),
        "rps": float(number(r"^Requests/sec:\s+([\d.]+)")),
        "non2xx": int(number(r"Non-2xx or 3xx responses: (\d+)")),
        "socket_errors": tuple(int(x) for x in socket_errors.groups()) if socket_errors else (0, 0, 0, 0),
        "p50": ms(number(r"^\s+50%\s+(\S+)", "nan")),
        "p99": ms(number(r"^\s+99%\s+(\S+)", "nan")),
        "max": ms(number(r"^\s+Latency\s+\S+\s+\S+\s+(\S+)", "nan")),
        "p75": ms(number(r"^\s+75%\s+(\S+)", "nan")),
        "p90": ms(number(r"^\s+90%\s+(\S+)", "nan")),
    }


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--refresh", type=float, default=2.0, help="refresh interval, seconds")
    parser.add_argument("--seconds", type=int, default=30, help="length of the wrk run")
    parser.add_argument("--connections", type=int, default=256)
    parser.add_argument("--threads", type=int, default=4, help="wrk threads")
    parser.add_argument("--runs", type=int, default=2, help="wrk runs one after the other")
    parser.add_argument("--wrk-timeout", type=float, default=2, help="wrk's time-out per request (its default: 2 s)")
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)
    if not shutil.which("wrk"):
        sys.exit("wrk is not installed (apt-get install wrk)")
    interval = args.refresh

    sl.enter(nofile=8192)
    failures = []
    with sl.BenchLab(binary) as bench:
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        bench.set_registry(sl.lab.explorer_commit(commit), sl.lab.master_commit(commit))
        bench.start_dns(sl.all_answer(bench), queries=False, round_gap=interval / 2)
        service = sl.Service(bench, binary, f"{int(interval * 1000)}ms", nofile=8192)
        start = service.wait_line(r'msg="Starting data collection"', 10)
        if not start:
            sys.exit("no start line from the service")
        # Two ticks first: probe threads started, gauges filled.
        sl.wait_scrape(service, r'^tz61_dns_commit\{metric="invalid"\} 0$', 3 * interval + 10)
        time.sleep(interval)
        before = service.stats()

        peak = {"threads": 0, "fds": 0, "rss_kib": 0}
        sampling = threading.Event()

        def sample():
            while not sampling.is_set():
                try:
                    s = service.stats()
                except OSError:
                    return
                for key in peak:
                    peak[key] = max(peak[key], s[key])
                time.sleep(0.25)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()
        runs = []  # (wrk output, start, end, stats after)
        for _ in range(args.runs):
            load_start = time.time()
            out = subprocess.run(["wrk", f"-t{args.threads}", f"-c{args.connections}", f"-d{args.seconds}s",
                                  "--timeout", f"{args.wrk_timeout}s", "--latency",
                                  f"http://127.0.0.1:{service.port}/metrics"],
                                 capture_output=True, text=True, timeout=args.seconds + 60).stdout
            load_end = time.time()
            # wrk's connections are gone; one more tick, then the figures after.
            time.sleep(max(2.0, interval) + 0.5)
            runs.append((out, load_start, load_end, service.stats()))
        sampling.set()
        sampler.join()
        after = runs[-1][3]
        status = service.stop()
        log = service.log()
        rounds = [e for e in bench.dns_log.all() if "round" in e]

    print(f"load during ticks: {os.path.basename(binary)}, --Refresh {interval:g}s, {ROWS} DNS peers answering, "
          f"{args.runs} x wrk {args.connections} connections x {args.seconds} s (time-out {args.wrk_timeout:g} s), "
          f"{os.cpu_count()} CPUs")
    print()
    for n, (out, _, _, stats) in enumerate(runs, 1):
        wrk = parse_wrk(out)
        print(f"run {n}: {wrk['requests']} requests, {wrk['rps']:.0f}/s, latency p50 {wrk['p50']:.1f} ms, "
              f"p75 {wrk['p75']:.1f} ms, p90 {wrk['p90']:.1f} ms, p99 {wrk['p99']:.1f} ms, max {wrk['max']:.1f} ms")
        print(f"run {n}: non-2xx {wrk['non2xx']}, socket errors (connect, read, write, timeout) "
              f"{wrk['socket_errors']}; after it: {sl.format_stats(stats)}")
        if wrk["requests"] == 0:
            failures.append(f"run {n}: wrk made no request")
        if wrk["non2xx"]:
            failures.append(f"run {n}: {wrk['non2xx']} non-2xx answers")
        if any(wrk["socket_errors"]):
            failures.append(f"run {n}: socket errors {wrk['socket_errors']}")

    # Tick times: the first query of each round, as the peers' kernel saw it.
    # Round k lies on the grid t0 + k * interval; its offset from the grid,
    # less the smallest offset seen, is its drift (the smallest offset is the
    # fixed path from the ticker to the wire, about the same in every round).
    times = [e["time"] for e in rounds]
    sizes = [e["prev"] for e in rounds[1:]]
    if len(times) < 3:
        sys.exit(f"only {len(times)} rounds seen")
    t0 = times[0]
    index = [round((t - t0) / interval) for t in times]
    offsets = [t - t0 - k * interval for t, k in zip(times, index)]
    base = min(offsets)
    drift = [(o - base) * 1e3 for o in offsets]
    missing = index[-1] + 1 - len(times)
    # Against the log's start line (its arrival on our pipe, a little after
    # the loop read its clock): the lateness of each tick.
    t_start = start[0]
    late = [(t - t_start - round((t - t_start) / interval) * interval) * 1e3 for t in times]
    def loaded(t):
        return any(start <= t <= end for _, start, end, _ in runs)

    # The first round also starts the probe threads: shown on its own.
    under = [d for t, d in zip(times[1:], drift[1:]) if loaded(t)]
    quiet = [d for t, d in zip(times[1:], drift[1:]) if not loaded(t)]
    print()
    print(f"ticks seen: {len(times)} ({len(under)} during the load), none missing from the grid: {missing == 0}; "
          f"queries per round: {min(sizes) if sizes else '-'}..{max(sizes) if sizes else '-'}")
    for name, values in (("during load", under), ("without load", quiet)):
        if values:
            print(f"tick drift {name}: median {sl.percentile(values, 50):.2f} ms, "
                  f"p90 {sl.percentile(values, 90):.2f} ms, max {max(values):.2f} ms")
    print(f"first tick (starts the probe threads): {drift[0]:.2f} ms after the grid of the others")
    print(f"tick lateness after the start line's arrival: median {sl.percentile(late, 50):.2f} ms, "
          f"max {max(late):.2f} ms")
    slope = (offsets[-1] - offsets[0]) / (times[-1] - times[0]) * 1e6 if times[-1] > times[0] else 0
    print(f"grid offset from first to last tick: {(offsets[-1] - offsets[0]) * 1e3:+.2f} ms "
          f"over {times[-1] - times[0]:.0f} s ({slope:+.1f} ppm)")
    if max(drift) >= DRIFT_GOAL_MS:
        failures.append(f"tick drift {max(drift):.2f} ms (goal < {DRIFT_GOAL_MS:g} ms)")
    if late and max(late) >= DRIFT_GOAL_MS:
        failures.append(f"tick lateness {max(late):.2f} ms after the start line (goal < {DRIFT_GOAL_MS:g} ms)")
    if missing:
        failures.append(f"{missing} ticks missing from the grid")
    if sizes and (min(sizes) != ROWS or max(sizes) != ROWS):
        failures.append(f"rounds with other than {ROWS} queries: {sorted(set(sizes))}")

    print()
    print(f"before: {sl.format_stats(before)}")
    print(f"after:  {sl.format_stats(after)}")
    print(f"peak during the load: fds {peak['fds']}, VmRSS {peak['rss_kib'] / 1024:.1f} MiB, "
          f"threads {peak['threads']}")
    if after["fds"] > before["fds"]:
        failures.append(f"open fds grew from {before['fds']} to {after['fds']}")
    if len(runs) > 1:
        first, last = runs[0][3], runs[-1][3]
        grown = (last["anon_kib"] - first["anon_kib"]) / 1024
        print(f"anonymous memory from after run 1 to after run {len(runs)}: {grown:+.2f} MiB")
        if grown > 1.0:
            failures.append(f"anonymous memory grew by {grown:.2f} MiB between runs")
    if after["threads"] > before["threads"]:
        failures.append(f"threads grew from {before['threads']} to {after['threads']}")
    sl.check_warnings(log, failures, show=5)
    sl.conclude(status, failures)


if __name__ == "__main__":
    main()
