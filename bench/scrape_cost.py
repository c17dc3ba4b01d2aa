#!/usr/bin/env python3
"""What a scrape costs, beside the prometheus-cpp baseline measured in the
same run (../shared/bench/prometheus-cpp-baseline), on four pages:

- full: the real binary after its first round, inside the lab (every table
  address answering through the DNS peer, explorer and master agreeing;
  --Refresh 5s, so rounds go on during the runs as they would); the baseline
  serves the same 64 rows.
- default: the real binary before its first round (--Refresh 1h); the
  baseline has no such page.
- 3000, 30000: bench_page_server, the service's endpoint on 750 or 7,500
  synthetic rows of the DNS families (4 series per row and the two commit
  series), against the baseline on the same rows.

On the full page, with --floor, the scrape floor runs as a third program
(../shared/bench/scrape-floor: one epoll thread answering every request with
the page held in memory, plain or gzip), serving the plain and the gzip body
captured from the first run of tz61-stats, twice in each rotation: bare, and
with FLOOR_PROC_READS=1 (the reads the standard process metrics need, made at
every request: the floor of a page that carries them, and the one the targets
are measured against).

With --also LABEL=PATH (repeatable), other builds of tz61-stats join the
rotation on the full page, and a table of every build's CPU per scrape
beside the floors and the baseline of the same run follows: what each step
bought.

For each page the programs run one after the other, A B (C) A B (C) A B (C),
each a fresh process on the same port of the same network namespace. Per
process:

- CPU per scrape: utime+stime of the whole process (/proc/PID/stat) over a
  run of sequential GETs on one kept-alive connection (wrk -t1 -c1, at least
  2,000 requests on the small pages), plain and with Accept-Encoding: gzip,
  less the process's idle CPU over the same time;
- wrk -t4 -c64 -d10s --latency: requests/s, p99, errors; plain and gzip
  (left out with --load-seconds 0).

With --cpus P,C each measured program runs on CPU P (all its threads) and
wrk on CPU C. Without it the scheduler may settle a program with the client
on one CPU or on two, which halves or doubles the CPU of a sequential scrape
(idle wake-ups on a virtual machine) from one fresh process to the next.

Medians of the repetitions are printed as a Markdown table, with the
baseline's figure divided by ours; the run ends with "all targets met" or a
"MISSED:" line per target (exit status 1). The baseline closes the connection
after every answer, so the socket read errors that wrk counts against it are
its own; against ours any error is a failure of the run.

    sudo bench/scrape_cost.py --binary build-rel/tz61-stats \\
        --page-server build-rel/bench/bench_page_server --baseline build-cppbase/cppbase \\
        --floor /tmp/floor

Needs root (the lab's namespaces), wrk, and the DNS peer beside the binary
(-DTZ61_BUILD_PEERS=ON). Every loop is bounded in time.
"""

import argparse
import os
import re
import signal
import socket
import statistics
import subprocess
import sys
import tempfile
import time

import service_lab as sl

PORT = 18001
TABLE = os.path.join(sl.SOURCE_DIR, "tests", "support", "servers.tsv")


def status_of(pid):
    s = sl.process_stats(pid)
    return {"rss_mib": s["rss_kib"] / 1024, "threads": s["threads"]}


def get(headers=(), timeout=5):
    """One request on a new connection: (status, body bytes). Reads to the end
    of Content-Length, or to the close: the floor keeps every connection."""
    with socket.create_connection(("127.0.0.1", PORT), timeout=timeout) as s:
        request = "GET /metrics HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        s.sendall((request + "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n").encode())
        data, length = b"", None
        while length is None or len(data) < length:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
            if length is None and b"\r\n\r\n" in data:
                head = data.partition(b"\r\n\r\n")[0]
                if m := re.search(rb"(?im)^content-length:\s*(\d+)", head):
                    length = len(head) + 4 + int(m.group(1))
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body


def parse_ms(text):
    m = re.match(r"([\d.]+)(us|ms|s)$", text)
    if not m:
        return float("nan")
    return float(m.group(1)) * {"us": 1e-3, "ms": 1.0, "s": 1e3}[m.group(2)]


# With --cpus: the CPU the measured program runs on and the one of wrk.
PINNED = None


def pin(pid):
    """Every thread of a program that was just started onto the program's CPU."""
    if PINNED:
        subprocess.run(["taskset", "-a", "-p", "-c", PINNED[0], str(pid)], check=True, stdout=subprocess.DEVNULL)


def wrk(threads, connections, seconds, gzip, path="/metrics"):
    argv = ["wrk", f"-t{threads}", f"-c{connections}", f"-d{seconds}s", "--latency", "--timeout", "5s"]
    if PINNED:
        argv = ["taskset", "-c", PINNED[1]] + argv
    if gzip:
        argv += ["-H", "Accept-Encoding: gzip"]
    out = subprocess.run(argv + [f"http://127.0.0.1:{PORT}{path}"], capture_output=True, text=True,
                         timeout=seconds + 30).stdout
    result = {"requests": 0, "rps": 0.0, "p99_ms": float("nan"), "errors": 0, "non2xx": 0, "raw": out}
    if m := re.search(r"(\d+) requests in", out):
        result["requests"] = int(m.group(1))
    if m := re.search(r"Requests/sec:\s+([\d.]+)", out):
        result["rps"] = float(m.group(1))
    if m := re.search(r"^\s+99%\s+(\S+)", out, re.M):
        result["p99_ms"] = parse_ms(m.group(1))
    if m := re.search(r"Socket errors: connect (\d+), read (\d+), write (\d+), timeout (\d+)", out):
        result["errors"] = sum(int(x) for x in m.groups())
        result["read_errors"] = int(m.group(2))
    if m := re.search(r"Non-2xx or 3xx responses: (\d+)", out):
        result["non2xx"] = int(m.group(1))
    return result


def measure(pid, seq_seconds, load_seconds, idle_seconds=2.0):
    """The figures of one fresh process."""
    pin(pid)
    figures = {}
    before = sl.cpu_seconds(pid)
    time.sleep(idle_seconds)
    idle_rate = (sl.cpu_seconds(pid) - before) / idle_seconds
    figures["idle_cpu_pct"] = idle_rate * 100
    figures.update(status_of(pid))
    for gzip in (False, True):
        key = "gzip" if gzip else "plain"
        status, body = get(headers=[("Accept-Encoding", "gzip")] if gzip else ())
        if status != 200:
            raise RuntimeError(f"scrape answered {status}")
        figures[f"bytes_{key}"] = len(body)
        if not gzip:
            figures["series"] = sum(1 for line in body.decode().splitlines() if line and not line.startswith("#"))
        start_cpu, start = sl.cpu_seconds(pid), time.monotonic()
        run = wrk(1, 1, seq_seconds, gzip)
        cpu = sl.cpu_seconds(pid) - start_cpu - idle_rate * (time.monotonic() - start)
        figures[f"seq_{key}_requests"] = run["requests"]
        figures[f"seq_{key}_us"] = cpu / max(run["requests"], 1) * 1e6
        figures[f"seq_{key}_errors"] = run["errors"] - run.get("read_errors", 0) + run["non2xx"]
    for gzip in (False, True) if load_seconds > 0 else ():
        key = "gzip" if gzip else "plain"
        run = wrk(4, 64, load_seconds, gzip)
        figures[f"load_{key}_rps"] = run["rps"]
        figures[f"load_{key}_p99_ms"] = run["p99_ms"]
        figures[f"load_{key}_errors"] = run["errors"] + run["non2xx"]
        figures[f"load_{key}_read_errors"] = run.get("read_errors", 0)
    return figures


def stop(proc, sig=signal.SIGINT, limit=30):
    if proc.poll() is None:
        proc.send_signal(sig)
        try:
            proc.wait(limit)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()
    return proc.returncode


def wait_ready(proc, pattern, timeout=60):
    rx = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            raise RuntimeError(f"process ended with status {proc.returncode}")
        try:
            status, body = get(timeout=2)
            if status == 200 and rx.search(body.decode("utf-8", "replace")):
                return
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no scrape matched {pattern!r} within {timeout} s")


def run_ours_full(bench, args, capture=None, binary=None):
    """`capture`: a (plain, gzip) pair of paths that get the bodies of a first
    scrape, for the floor to serve."""
    proc = bench.spawn("tz61-stats", [binary or args.binary, "--Refresh", "5s", "--BindAddress", f"127.0.0.1:{PORT}"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_ready(proc, r"^tz61_dns_commit\{")
    wait_ready(proc, r"^tz61_dns_soa\{")
    if capture:
        for path, headers in zip(capture, ((), [("Accept-Encoding", "gzip")])):
            _, body = get(headers=headers)
            with open(path, "wb") as f:
                f.write(body)
    return proc


def run_floor(bench, args, pages, proc_reads):
    env = dict(os.environ, FLOOR_PROC_READS="1" if proc_reads else "0")
    proc = bench.spawn("floor", [args.floor, str(PORT), *pages], stdout=subprocess.DEVNULL,
                       stderr=subprocess.DEVNULL, env=env)
    wait_ready(proc, r"^tz61_dns_soa\{")
    return proc


def run_ours_default(bench, args):
    proc = bench.spawn("tz61-stats", [args.binary, "--Refresh", "1h", "--BindAddress", f"127.0.0.1:{PORT}"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_ready(proc, r"^process_cpu_seconds_total ")
    return proc


def run_page_server(bench, args, rows, rows_tsv):
    proc = bench.spawn("page-server", [args.page_server, f"127.0.0.1:{PORT}", str(rows), TABLE, rows_tsv],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_ready(proc, r"^tz61_dns_soa\{")
    return proc


def run_baseline(bench, args, table):
    proc = bench.spawn("cppbase", [args.baseline, "serve", f"127.0.0.1:{PORT}", table, "2"],
                       stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    wait_ready(proc, r"^tz61_dns_soa\{")
    return proc


def median(runs, key):
    values = [r[key] for r in runs if key in r]
    return statistics.median(values) if values else float("nan")


ROWS = [
    ("series", "series", "{:.0f}"),
    ("body plain / gzip, bytes", ("bytes_plain", "bytes_gzip"), "{:.0f} / {:.0f}"),
    ("sequential GETs plain / gzip", ("seq_plain_requests", "seq_gzip_requests"), "{:.0f} / {:.0f}"),
    ("CPU per scrape, plain", "seq_plain_us", "{:.1f} µs"),
    ("CPU per scrape, gzip", "seq_gzip_us", "{:.1f} µs"),
    ("wrk -c64 req/s, plain", "load_plain_rps", "{:,.0f}"),
    ("wrk -c64 p99, plain", "load_plain_p99_ms", "{:.2f} ms"),
    ("wrk -c64 req/s, gzip", "load_gzip_rps", "{:,.0f}"),
    ("wrk -c64 p99, gzip", "load_gzip_p99_ms", "{:.2f} ms"),
    ("wrk errors plain / gzip (socket read)", ("load_plain_errors", "load_gzip_errors"), "{:.0f} / {:.0f}"),
    ("idle VmRSS, threads", ("rss_mib", "threads"), "{:.1f} MiB, {:.0f}"),
]
RATIO_KEYS = {"seq_plain_us": "base/ours", "seq_gzip_us": "base/ours", "load_plain_rps": "ours/base",
              "load_gzip_rps": "ours/base", "load_plain_p99_ms": "base/ours", "load_gzip_p99_ms": "base/ours"}


def cell(runs, key, fmt):
    if not runs:
        return "—"
    if isinstance(key, tuple):
        return fmt.format(*(median(runs, k) for k in key))
    return fmt.format(median(runs, key))


def table(page, ours, base, floor, reads):
    head = "| | tz61-stats | prometheus-cpp baseline | ratio |"
    rule = "|---|---:|---:|---:|"
    if floor:
        head += " scrape floor | floor with the process reads | tz61-stats / floor | / floor with the reads |"
        rule += "---:|---:|---:|---:|"
    lines = [f"### {page}", "", head, rule]
    for label, key, fmt in ROWS:
        if not any(k in ours[0] for k in (key if isinstance(key, tuple) else (key,))):
            continue  # the wrk rows with --load-seconds 0
        ratio = ""
        if base and isinstance(key, str) and key in RATIO_KEYS:
            o, b = median(ours, key), median(base, key)
            ratio = f"{(b / o if RATIO_KEYS[key] == 'base/ours' else o / b):.1f}x" if o and b else ""
        line = f"| {label} | {cell(ours, key, fmt)} | {cell(base, key, fmt)} | {ratio} |"
        if floor:
            over = over_reads = ""
            if key in ("seq_plain_us", "seq_gzip_us"):
                over = f"{median(ours, key) / median(floor, key):.2f}x"
                over_reads = f"{median(ours, key) / median(reads, key):.2f}x"
            line += f" {cell(floor, key, fmt)} | {cell(reads, key, fmt)} | {over} | {over_reads} |"
        lines.append(line)
    return "\n".join(lines)


def steps_table(builds, base, floor, reads):
    lines = ["### builds on the full page, same run", "",
             "| build | CPU per scrape plain | gzip | plain / floor with the reads | gzip / floor with the reads | "
             "plain / bare floor | gzip / bare floor | baseline / build plain | gzip |",
             "|---|---:|---:|---:|---:|---:|---:|---:|---:|"]
    fp, fg = median(floor, "seq_plain_us"), median(floor, "seq_gzip_us")
    rp, rg = median(reads, "seq_plain_us"), median(reads, "seq_gzip_us")
    bp, bg = median(base, "seq_plain_us"), median(base, "seq_gzip_us")
    for label, runs in builds:
        p, g = median(runs, "seq_plain_us"), median(runs, "seq_gzip_us")
        lines.append(f"| {label} | {p:.1f} µs | {g:.1f} µs | {p / rp:.2f}x | {g / rg:.2f}x | {p / fp:.2f}x | "
                     f"{g / fg:.2f}x | {bp / p:.1f}x | {bg / g:.1f}x |")
    lines.append(f"| scrape floor with the process reads | {rp:.1f} µs | {rg:.1f} µs | | | | | | |")
    lines.append(f"| scrape floor | {fp:.1f} µs | {fg:.1f} µs | | | | | | |")
    lines.append(f"| prometheus-cpp baseline | {bp:.1f} µs | {bg:.1f} µs | | | | | | |")
    return "\n".join(lines)


def check_targets(results):
    missed = []
    ours, base, _, reads = results.get("full", ([], [], [], []))
    for key, most, text in [("seq_plain_us", 1.25, "CPU per plain scrape at most 1.25x the floor's with the reads"),
                            ("seq_gzip_us", 1.4, "CPU per gzip scrape at most 1.4x the floor's with the reads")]:
        if ours and reads and median(ours, key) > most * median(reads, key):
            missed.append(f"{text}: {median(ours, key):.1f} against {median(reads, key):.1f} µs")
    if ours and base:
        for key, want, text in [("seq_plain_us", 10, "CPU per plain scrape at least 10x below the baseline's"),
                                ("seq_gzip_us", 10, "CPU per gzip scrape at least 10x below the baseline's")]:
            if median(base, key) / median(ours, key) < want:
                missed.append(f"{text}: {median(ours, key):.1f} against {median(base, key):.1f} µs")
        # The absolute figures for this machine: about 50 µs plain, 80 µs gzip.
        for key, about in (("seq_plain_us", 50), ("seq_gzip_us", 80)):
            if median(ours, key) > about * 1.1:
                missed.append(f"{key} about {about} µs: {median(ours, key):.1f} µs")
        for gz in ("plain", "gzip") if "load_plain_rps" in ours[0] else ():
            p99o, p99b = median(ours, f"load_{gz}_p99_ms"), median(base, f"load_{gz}_p99_ms")
            if p99o > p99b / 5:
                missed.append(f"p99 {gz} at most 1/5 of the baseline's: {p99o:.2f} against {p99b:.2f} ms")
            rpso, rpsb = median(ours, f"load_{gz}_rps"), median(base, f"load_{gz}_rps")
            if rpso < 3 * rpsb:
                missed.append(f"req/s {gz} at least 3x the baseline's: {rpso:,.0f} against {rpsb:,.0f}")
        if min(min(r["seq_plain_requests"], r["seq_gzip_requests"]) for r in ours + base) < 2000:
            missed.append("fewer than 2,000 sequential GETs on the full page")
    for page, (runs, _, _, _) in results.items():
        for r in runs:
            errors = (r.get("load_plain_errors", 0) + r.get("load_gzip_errors", 0) + r["seq_plain_errors"] +
                      r["seq_gzip_errors"])
            if errors:
                missed.append(f"{page}: {errors} errors against tz61-stats")
    return missed


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(sl.SOURCE_DIR, "build-rel", "tz61-stats"))
    parser.add_argument("--page-server", default=os.path.join(sl.SOURCE_DIR, "build-rel", "bench", "bench_page_server"))
    parser.add_argument("--baseline", default=os.path.join(sl.SOURCE_DIR, "build-cppbase", "cppbase"))
    parser.add_argument("--floor", help="the scrape floor's program, for a third column on the full page")
    parser.add_argument("--also", action="append", default=[], metavar="LABEL=PATH",
                        help="another build of tz61-stats measured on the full page in the same rotation")
    parser.add_argument("--pages", default="full,default,3000,30000")
    parser.add_argument("--repeat", type=int, default=3)
    parser.add_argument("--seq-seconds", type=int, default=6)
    parser.add_argument("--load-seconds", type=int, default=10)
    parser.add_argument("--cpus", metavar="PROGRAM,CLIENT",
                        help="pin each measured program (all its threads) to one CPU and wrk to another: a "
                        "sequential scrape then always wakes the program on its own CPU, where without pinning "
                        "a process may settle with the client on one CPU or on two and cost half or twice as much")
    args = parser.parse_args()
    global PINNED
    PINNED = args.cpus.split(",") if args.cpus else None
    args.binary = sl.binary_path(args.binary)
    also = [tuple(item.split("=", 1)) for item in args.also]
    for path in (args.page_server, args.baseline) + ((args.floor,) if args.floor else ()) + tuple(p for _, p in also):
        if not os.access(path, os.X_OK):
            sys.exit(f"no program at {path} (see the docstring)")
    sl.enter(nofile=8192)

    pages = args.pages.split(",")
    results = {}
    work = tempfile.mkdtemp(prefix="tz61-scrape-cost.")
    with sl.BenchLab(args.binary) as bench:
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        bench.set_registry(sl.lab.explorer_commit(commit), sl.lab.master_commit(commit))
        bench.start_dns(sl.all_answer(bench), queries=False)
        floor_pages = (os.path.join(work, "page.txt"), os.path.join(work, "page.txt.gz"))
        others = {label: [] for label, _ in also}
        for page in pages:
            ours, base, floor, reads = [], [], [], []
            for rep in range(args.repeat):
                for side in ("ours", "base", "floor", "reads") + tuple(label for label, _ in also):
                    if (page == "default" and side == "base") or (
                            side in ("floor", "reads") and (page != "full" or not args.floor)):
                        continue
                    if side in others and page != "full":
                        continue
                    rows_tsv = os.path.join(work, f"rows-{page}.tsv")
                    if side in others:
                        proc = run_ours_full(bench, args, binary=dict(also)[side])
                    elif side in ("floor", "reads"):
                        proc = run_floor(bench, args, floor_pages, proc_reads=side == "reads")
                    elif side == "ours":
                        if page == "full":
                            proc = run_ours_full(bench, args, floor_pages if rep == 0 else None)
                        elif page == "default":
                            proc = run_ours_default(bench, args)
                        else:
                            proc = run_page_server(bench, args, int(page) // 4, rows_tsv)
                    else:
                        proc = run_baseline(bench, args, TABLE if page == "full" else rows_tsv)
                    try:
                        figures = measure(proc.pid, args.seq_seconds, args.load_seconds)
                    finally:
                        status = stop(proc)
                    if (side == "ours" or side in others) and status != 0:
                        raise RuntimeError(f"{page}: tz61-stats ended with status {status}")
                    {"ours": ours, "base": base, "floor": floor, "reads": reads, **others}[side].append(figures)
                    print(f"{page} {side} #{rep + 1}: " + ", ".join(
                        f"{k} {v:.1f}" for k, v in figures.items() if isinstance(v, float) or isinstance(v, int)),
                        flush=True)
            results[page] = (ours, base, floor, reads)

    print()
    print(f"scrape cost: {os.path.basename(args.binary)}, {os.cpu_count()} CPUs, load average "
          f"{os.getloadavg()[0]:.1f}; medians of {args.repeat}, one program after the other, fresh processes"
          + (f"; programs on CPU {PINNED[0]}, wrk on CPU {PINNED[1]}" if PINNED else ""))
    for page in pages:
        print()
        print(table(page, *results[page]))
    if also and "full" in results:
        print()
        print(steps_table([(label, others[label]) for label, _ in also] + [("this build", results["full"][0])],
                          *results["full"][1:]))
    missed = check_targets(results)
    print()
    if missed:
        for m in missed:
            print("MISSED: " + m)
        sys.exit(1)
    print("all targets met")


if __name__ == "__main__":
    main()
