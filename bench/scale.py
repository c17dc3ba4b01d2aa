#!/usr/bin/env python3
"""Scale: the DNS source and the endpoint in one process (bench_scale) on 64,
1,000 and 10,000 synthetic rows, beside the references of ../shared/bench
measured in the same run on the same machine.

For each size, three times over, each a fresh process, one after the other:

A. the round floor (round_floor --mode connected: one thread, a connected
   socket per row, every query sent before the first answer is read) over 200
   loopback responders of its own: round time and CPU, medians of its rounds;
B. bench_scale: the service (collection loop, standard collectors, metrics
   handler, HTTP server) with DNSMetrics on the same number of rows over the
   200 loopback responders of one tz61-dns-peer (a process of its own, so the
   service's memory and descriptors are its own), at --Refresh 1s:
   - the round: wall time and the collecting thread's CPU of Collect, medians
     of --rounds rounds run back to back on the first tick, as the floor runs
     its own (a round before them, which makes every series, left out); and
     the same of the rounds asked for later, each a second after the last;
   - the process after the rounds: VmRSS and its peak (VmHWM), the open
     descriptors, and those at the peak of a round (every probe started);
   - the page: its size plain and gzip, and the CPU of a scrape between
     rounds (the whole process, /proc/PID/task/*/schedstat, over --seq-seconds
     of sequential GETs on one kept-alive connection, wrk -t1 -c1), plain and
     with Accept-Encoding: gzip;
   - one GET on a new connection right after a round (asked for with
     SIGUSR1; the families the round changed are written anew), and the next
     one of the same format: what the writing costs beyond a connection's own
     work; plain and gzip (a round before each pair), medians of
     --after-rounds each;
C. the scrape floor (floor.c with FLOOR_PROC_READS=1: the page held in memory
   and, at every request, the reads of the standard process metrics) serving
   the page B just served: CPU per scrape, the same sequential GETs.

With --also LABEL=PATH other builds of bench_scale join the rotation (each
after the same round floor, each with its own scrape floor run), and a table
of every build beside its floors follows: what a change bought.

Prints a Markdown table with every figure beside its reference and the ratio,
and the targets of a round of 10,000 rows (time and CPU within 1.15x of the
connected floor) and of 64 rows (within 1 ms of it); writes every figure to
--out as JSON, which scale_plot.py draws.

    sudo bench/scale.py --bench build-rel/bench/bench_scale --peer build-rel/tz61-dns-peer

The two floors are built into --work when missing (g++ and gcc). Needs root
(a network namespace of its own: every responder and the endpoint are on its
loopback) and wrk. Every wait and every load is bounded in time.
"""

import argparse
import json
import os
import queue
import re
import signal
import statistics
import subprocess
import sys
import tempfile
import threading
import time

import scrape_cost
import service_lab as sl

PORT = scrape_cost.PORT  # its GET, which reads to the end of Content-Length, asks there
RESPONDERS = 200


def build_floors(refs, work):
    os.makedirs(work, exist_ok=True)
    round_floor = os.path.join(work, "round_floor")
    if not os.access(round_floor, os.X_OK):
        subprocess.run(["g++", "-O2", "-std=c++20", "-pthread", "-o", round_floor,
                        os.path.join(refs, "round-floor", "round_floor.cpp")], check=True)
    scrape_floor = os.path.join(work, "floor")
    if not os.access(scrape_floor, os.X_OK):
        subprocess.run(["gcc", "-O2", "-o", scrape_floor, os.path.join(refs, "scrape-floor", "floor.c")], check=True)
    return round_floor, scrape_floor


def cpu_ns(pid):
    """CPU time of every thread of a process so far, in ns (schedstat's first field)."""
    total = 0
    for task in os.listdir(f"/proc/{pid}/task"):
        try:
            with open(f"/proc/{pid}/task/{task}/schedstat", encoding="ascii") as f:
                total += int(f.read().split()[0])
        except (FileNotFoundError, ProcessLookupError):
            pass  # a thread that ended meanwhile
    return total


def status_kib(pid, *keys):
    found = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            key, _, value = line.partition(":")
            if key in keys:
                found[key] = int(value.split()[0])
    return [found[k] for k in keys]


class Lines:
    """A process's standard output, line by line, read on a thread of its own."""

    def __init__(self, proc):
        self.queue = queue.Queue()
        self.thread = threading.Thread(target=self._read, args=(proc,), daemon=True)
        self.thread.start()

    def _read(self, proc):
        for line in proc.stdout:
            self.queue.put(line)

    def next(self, pattern, timeout):
        deadline = time.monotonic() + timeout
        rx = re.compile(pattern)
        while (left := deadline - time.monotonic()) > 0:
            try:
                line = self.queue.get(timeout=left)
            except queue.Empty:
                break
            if rx.search(line):
                return line
        raise RuntimeError(f"no line matching {pattern!r} within {timeout} s")


def start_peer(peer, work):
    config = os.path.join(work, "peer.json")
    addresses = {f"127.0.0.1:{20000 + i}": "answer" for i in range(RESPONDERS)}
    with open(config, "w", encoding="utf-8") as f:
        json.dump({"serial": int(time.time()) - 60, "addresses": addresses, "queries": False,
                   "log": os.path.join(work, "dns.jsonl")}, f)
    proc = subprocess.Popen([peer, config], stdout=subprocess.PIPE, text=True)
    lines = Lines(proc)
    bound = []
    deadline = time.monotonic() + 30
    while time.monotonic() < deadline:
        line = lines.next(r"^(listen |ready)", deadline - time.monotonic())
        if line.startswith("ready"):
            break
        bound.append(line.split()[2])
    path = os.path.join(work, "peers")
    with open(path, "w", encoding="utf-8") as f:
        f.write("\n".join(bound) + "\n")
    return proc, path


def sequential_cpu_us(pid, seconds, gzip):
    """CPU of the process per scrape over `seconds` of sequential GETs on one connection."""
    argv = ["wrk", "-t1", "-c1", f"-d{seconds}s", "--timeout", "10s"]
    if gzip:
        argv += ["-H", "Accept-Encoding: gzip"]
    start = cpu_ns(pid)
    run = subprocess.run(argv + [f"http://127.0.0.1:{PORT}/metrics"], capture_output=True, text=True,
                         timeout=seconds + 60)
    used = cpu_ns(pid) - start
    requests = int(m.group(1)) if (m := re.search(r"(\d+) requests in", run.stdout)) else 0
    if requests == 0 or re.search(r"Non-2xx|Socket errors", run.stdout):
        raise RuntimeError(f"sequential GETs failed (wrk status {run.returncode}):\n{run.stdout}{run.stderr}")
    return used / requests / 1e3, requests


def get(gzip):
    status, body = scrape_cost.get(headers=[("Accept-Encoding", "gzip")] if gzip else (), timeout=30)
    if status != 200:
        raise RuntimeError(f"scrape answered {status}")
    return body


def run_round_floor(round_floor, rows, iterations):
    out = subprocess.run([round_floor, "--rows", str(rows), "--responders", str(RESPONDERS), "--iterations",
                          str(iterations), "--mode", "connected"], capture_output=True, text=True, check=True,
                         timeout=300).stdout
    result = json.loads(out.strip().splitlines()[-1])
    if result["missing"]:
        raise RuntimeError(f"round floor: {result['missing']} answers missing")
    return {"floor_round_ms": result["round_med_ms"], "floor_cpu_ms": result["cpu_med_ms"]}


def run_ours(bench, args, peers, rows, page_paths):
    with open(os.path.join(os.path.dirname(peers), f"bench-{rows}.log"), "a", encoding="utf-8") as log:
        proc = subprocess.Popen([bench, peers, str(rows), str(args.rounds), "--Refresh", "1s", "--BindAddress",
                                 f"127.0.0.1:{PORT}"], stdout=subprocess.PIPE, stderr=log, text=True)
    figures = {}
    try:
        lines = Lines(proc)
        rounds = [json.loads(lines.next(r'^\{"round"', 60 + rows / 100)) for _ in range(args.rounds + 1)]
        failed = sum(r["failed"] for r in rounds)
        if failed:
            raise RuntimeError(f"{rows} rows: {failed} probes failed")
        figures["round_ms"] = statistics.median(r["ms"] for r in rounds[1:])
        figures["cpu_ms"] = statistics.median(r["cpu_ms"] for r in rounds[1:])
        figures["fds_peak"] = rounds[0]["fds_at_peak"]
        time.sleep(0.5)
        figures["rss_mib"], figures["hwm_mib"] = (v / 1024 for v in status_kib(proc.pid, "VmRSS", "VmHWM"))
        figures["fds_idle"] = len(os.listdir(f"/proc/{proc.pid}/fd"))
        for gzip, path in zip((False, True), page_paths):
            body = get(gzip)
            with open(path, "wb") as f:
                f.write(body)
            key = "gzip" if gzip else "plain"
            figures[f"bytes_{key}"] = len(body)
            if not gzip:
                figures["series"] = sum(1 for line in body.splitlines() if line and not line.startswith(b"#"))
        for gzip in (False, True):
            key = "gzip" if gzip else "plain"
            figures[f"scrape_{key}_us"], figures[f"scrape_{key}_requests"] = sequential_cpu_us(
                proc.pid, args.seq_seconds, gzip)
        # Per format: a round, then one GET on a new connection (which writes
        # the families the round changed anew) and one more (nothing changed):
        # what the writing costs beyond a connection's own work.
        single = {(after, gzip): [] for after in (False, True) for gzip in (False, True)}
        lone = []
        for n in range(2 * args.after_rounds):
            gzip = bool(n % 2)
            proc.send_signal(signal.SIGUSR1)
            round_line = json.loads(lines.next(r'^\{"round"', 30 + rows / 100))
            if round_line["failed"]:
                raise RuntimeError(f"{rows} rows: {round_line['failed']} probes failed")
            lone.append(round_line)
            for after in (True, False):
                time.sleep(0.05)
                start = cpu_ns(proc.pid)
                get(gzip)
                single[after, gzip].append((cpu_ns(proc.pid) - start) / 1e3)
        figures["lone_round_ms"] = statistics.median(r["ms"] for r in lone)
        figures["lone_cpu_ms"] = statistics.median(r["cpu_ms"] for r in lone)
        for (after, gzip), values in single.items():
            figures[f"{'after_round' if after else 'new_connection'}_{'gzip' if gzip else 'plain'}_us"] = \
                statistics.median(values)
    finally:
        status = scrape_cost.stop(proc)
    if status != 0:
        raise RuntimeError(f"bench_scale ended with status {status}")
    return figures


def run_scrape_floor(scrape_floor, args, page_paths):
    """One fresh floor per format. It is left with SIGPIPE ignored (the
    interpreter's, kept through exec): a client that closes in the middle of
    a page of megabytes, as wrk does at its end, kills it otherwise, and
    after such a close it may answer no further connection."""
    figures = {}
    for gzip, key in ((False, "plain"), (True, "gzip")):
        proc = subprocess.Popen([scrape_floor, str(PORT), *page_paths], stdout=subprocess.DEVNULL,
                                stderr=subprocess.DEVNULL, env=dict(os.environ, FLOOR_PROC_READS="1"),
                                restore_signals=False)
        try:
            deadline = time.monotonic() + 10
            while True:
                try:
                    get(gzip)
                    break
                except OSError:
                    if time.monotonic() > deadline:
                        raise
                    time.sleep(0.05)
            figures[f"floor_{key}_us"] = sequential_cpu_us(proc.pid, args.seq_seconds, gzip)[0]
        finally:
            scrape_cost.stop(proc, signal.SIGTERM)
    return figures


def median(runs, key):
    return statistics.median(r[key] for r in runs)


def table(results):
    sizes = sorted(results, key=int)
    head = "| Figure | " + " | ".join(f"{int(n):,} rows" for n in sizes) + " |"
    lines = [head, "|---|" + "---:|" * len(sizes)]

    def row(label, cells):
        lines.append(f"| {label} | " + " | ".join(cells) + " |")

    def m(n, key):
        return median(results[n], key)

    row("round, bench_scale / connected floor (ratio)",
        [f"{m(n, 'round_ms'):.2f} / {m(n, 'floor_round_ms'):.2f} ms ({m(n, 'round_ms') / m(n, 'floor_round_ms'):.2f}x)"
         for n in sizes])
    row("CPU per round, bench_scale / floor (ratio)",
        [f"{m(n, 'cpu_ms'):.2f} / {m(n, 'floor_cpu_ms'):.2f} ms ({m(n, 'cpu_ms') / m(n, 'floor_cpu_ms'):.2f}x)"
         for n in sizes])
    row("a round alone, a second after the last: time / CPU",
        [f"{m(n, 'lone_round_ms'):.2f} / {m(n, 'lone_cpu_ms'):.2f} ms" for n in sizes])
    row("series on the page", [f"{m(n, 'series'):,.0f}" for n in sizes])
    row("page plain / gzip", [f"{m(n, 'bytes_plain') / 1e3:,.1f} / {m(n, 'bytes_gzip') / 1e3:,.1f} kB" for n in sizes])
    for key in ("plain", "gzip"):
        row(f"scrape CPU {key}, between rounds / floor (ratio)",
            [f"{m(n, f'scrape_{key}_us'):,.1f} / {m(n, f'floor_{key}_us'):,.1f} µs "
             f"({m(n, f'scrape_{key}_us') / m(n, f'floor_{key}_us'):.2f}x)" for n in sizes])
    for key in ("plain", "gzip"):
        row(f"one scrape {key} on a new connection: first after a round / the next",
            [f"{m(n, f'after_round_{key}_us'):,.0f} / {m(n, f'new_connection_{key}_us'):,.0f} µs" for n in sizes])
    row("VmRSS after the rounds / peak", [f"{m(n, 'rss_mib'):.1f} / {m(n, 'hwm_mib'):.1f} MiB" for n in sizes])
    row("descriptors idle / at a round's peak", [f"{m(n, 'fds_idle'):.0f} / {m(n, 'fds_peak'):,.0f}" for n in sizes])
    return "\n".join(lines)


def builds_table(builds):
    """The round and a scrape of every build, each beside the floors of its own repetitions."""
    sizes = sorted(next(iter(builds.values())), key=int)
    lines = ["| build | rows | round / floor | CPU / floor | scrape plain / floor | gzip / floor | VmRSS |",
             "|---|---:|---:|---:|---:|---:|---:|"]
    for label, results in builds.items():
        for n in sizes:
            runs = results[n]
            ratio = lambda a, b: median(runs, a) / median(runs, b)  # noqa: E731
            lines.append(f"| {label} | {int(n):,} | {median(runs, 'round_ms'):.2f} ms ({ratio('round_ms', 'floor_round_ms'):.2f}x) | "
                         f"{median(runs, 'cpu_ms'):.2f} ms ({ratio('cpu_ms', 'floor_cpu_ms'):.2f}x) | "
                         f"{median(runs, 'scrape_plain_us'):.1f} µs ({ratio('scrape_plain_us', 'floor_plain_us'):.2f}x) | "
                         f"{median(runs, 'scrape_gzip_us'):.1f} µs ({ratio('scrape_gzip_us', 'floor_gzip_us'):.2f}x) | "
                         f"{median(runs, 'rss_mib'):.1f} MiB |")
    return "\n".join(lines)


def targets(results):
    verdicts = []
    if "10000" in results:
        for key, floor in (("round_ms", "floor_round_ms"), ("cpu_ms", "floor_cpu_ms")):
            ratio = median(results["10000"], key) / median(results["10000"], floor)
            verdicts.append((ratio <= 1.15, f"10,000 rows, {key} within 1.15x of the connected floor: {ratio:.2f}x"))
    if "64" in results:
        gap = median(results["64"], "round_ms") - median(results["64"], "floor_round_ms")
        verdicts.append((gap <= 1.0, f"64 rows, round within 1 ms of the one-thread floor: {gap:+.2f} ms"))
    return verdicts


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--bench", default=os.path.join(sl.SOURCE_DIR, "build-rel", "bench", "bench_scale"))
    parser.add_argument("--peer", default=os.path.join(sl.SOURCE_DIR, "build-rel", "tz61-dns-peer"))
    parser.add_argument("--refs", default=os.path.join(sl.SOURCE_DIR, "..", "shared", "bench"))
    parser.add_argument("--work", default=os.path.join(tempfile.gettempdir(), "tz61-scale-refs"),
                        help="where the two floors are built")
    parser.add_argument("--rows", default="64,1000,10000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=5, help="measured rounds per process (and floor iterations)")
    parser.add_argument("--after-rounds", type=int, default=3)
    parser.add_argument("--seq-seconds", type=int, default=4)
    parser.add_argument("--out", help="the figures as JSON, for scale_plot.py")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                        help="another build of bench_scale in the same rotation, each beside the same floors")
    args = parser.parse_args()
    for path in (args.bench, args.peer):
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path}: build with -DTZ61_BUILD_BENCH=ON -DTZ61_BUILD_PEERS=ON")
    round_floor, scrape_floor = build_floors(os.path.abspath(args.refs), args.work)
    sl.enter()  # the programs raise their own open-file limits to the hard one

    sizes = [int(n) for n in args.rows.split(",")]
    builds = {"this build": args.bench, **dict(item.split("=", 1) for item in args.also)}
    runs = {label: {str(n): [] for n in sizes} for label in builds}
    results = runs["this build"]
    work = tempfile.mkdtemp(prefix="tz61-scale.")
    peer, peers = start_peer(args.peer, work)
    print(f"scale: {os.path.basename(args.bench)}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}",
          flush=True)
    try:
        for n in sizes:
            for rep in range(args.repeat):
                pages = (os.path.join(work, f"page-{n}.txt"), os.path.join(work, f"page-{n}.txt.gz"))
                floor = run_round_floor(round_floor, n, args.rounds)
                for label, bench in builds.items():
                    figures = dict(floor, **run_ours(bench, args, peers, n, pages))
                    figures.update(run_scrape_floor(scrape_floor, args, pages))
                    runs[label][str(n)].append(figures)
                    print(f"{n} rows #{rep + 1} {label}: " + ", ".join(f"{k} {v:.2f}" for k, v in figures.items()),
                          flush=True)
    finally:
        scrape_cost.stop(peer, signal.SIGTERM)

    print()
    print(f"Medians of {args.repeat}; {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f} at the end")
    print()
    print(table(results))
    if len(builds) > 1:
        print()
        print(builds_table(runs))
    verdicts = targets(results)
    print()
    for met, text in verdicts:
        print(("met: " if met else "MISSED: ") + text)
    if args.out:
        with open(args.out, "w", encoding="utf-8") as f:
            json.dump({"cpus": os.cpu_count(), "load_average": os.getloadavg()[0], "results": results,
                       "builds": {label: runs[label] for label in builds if label != "this build"}}, f, indent=1)
    return 0 if all(met for met, _ in verdicts) else 1


if __name__ == "__main__":
    sys.exit(main())
