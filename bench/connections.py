#!/usr/bin/env python3
"""Many connections at once: 2,000 kept-alive connections that each made one
scrape and then stay idle, and 200 clients that send half a request (the
request line and one header, never the blank line that ends the header).
Meanwhile a fresh connection scrapes /metrics once a second.

Figures: how long the 2,000 scrapes took to set up; the latency of every
fresh scrape (goal < 10 ms); when the server closes the connections: the
idle ones 60 s after their answer (the idle time-out), the half requests 15 s
after they connected (the read time-out, which runs from the connection's
start for its first request); open fds, VmRSS and threads of the service at
the peak and after. Bounded to --limit seconds (90).

The service's soft limit on open files is inherited: the launcher sets it
with prlimit (--service-nofile, 8192). With --service-nofile 1024 (the
systemd unit's LimitNOFILE) the run shows what happens when the connections
exhaust the limit.

Usage (root): bench/connections.py [--binary build-load/tz61-stats]
              [--idle 2000] [--half 200] [--service-nofile 8192] [--limit 90]
"""

import argparse
import errno
import os
import selectors
import socket
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

SCRAPE_GOAL_MS = 10.0
IDLE_TIMEOUT = 60.0
READ_TIMEOUT = 15.0
REQUEST = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n\r\n"
HALF_REQUEST = b"GET /metrics HTTP/1.1\r\nHost: bench\r\n"


class Conn:
    def __init__(self, kind, sock):
        self.kind = kind          # "idle" or "half"
        self.sock = sock
        self.connected = None     # connect() completed
        self.first_byte = None    # the answer's first bytes came (idle ones)
        self.answered = None      # whole answer read (idle ones)
        self.closed = None        # server closed the connection
        self.buffer = b""
        self.length = None
        self.state = "connecting"


def open_connections(kind, count, port, sel, conns):
    for _ in range(count):
        s = socket.socket(socket.AF_INET, socket.SOCK_STREAM)
        s.setblocking(False)
        s.setsockopt(socket.IPPROTO_TCP, socket.TCP_NODELAY, 1)
        rc = s.connect_ex(("127.0.0.1", port))
        if rc not in (0, errno.EINPROGRESS):
            raise OSError(rc, os.strerror(rc))
        c = Conn(kind, s)
        conns.append(c)
        sel.register(s, selectors.EVENT_WRITE, c)


def on_event(sel, c, mask, now):
    if c.state == "connecting" and mask & selectors.EVENT_WRITE:
        err = c.sock.getsockopt(socket.SOL_SOCKET, socket.SO_ERROR)
        if err:
            c.state, c.closed = "failed", now
            sel.unregister(c.sock)
            return
        c.connected = now
        c.sock.send(REQUEST if c.kind == "idle" else HALF_REQUEST)
        c.state = "reading" if c.kind == "idle" else "waiting"
        sel.modify(c.sock, selectors.EVENT_READ, c)
        return
    if not mask & selectors.EVENT_READ:
        return
    try:
        data = c.sock.recv(262144)
    except (BlockingIOError, InterruptedError):
        return
    except ConnectionResetError:
        data = b""
    if not data:
        c.closed = now
        c.state = "closed"
        sel.unregister(c.sock)
        c.sock.close()
        return
    if c.state == "reading":
        if c.first_byte is None:
            c.first_byte = now
        c.buffer += data
        if c.length is None and b"\r\n\r\n" in c.buffer:
            head, _, rest = c.buffer.partition(b"\r\n\r\n")
            for line in head.split(b"\r\n")[1:]:
                name, _, value = line.partition(b":")
                if name.strip().lower() == b"content-length":
                    c.length = int(value)
            c.buffer = rest
            if not head.startswith(b"HTTP/1.1 200"):
                c.state = "bad"
        if c.length is not None and len(c.buffer) >= c.length:
            c.answered = now
            c.state = "idle"
            c.buffer = b""


def fresh_scrapes(port, until, stop, out):
    """One scrape on a new connection per second: (time, status, ms)."""
    while time.time() < until and not stop.is_set():
        t = time.time()
        try:
            status, _, seconds = sl.http_get(port, timeout=5)
            out.append((t, status, seconds * 1e3))
        except OSError as e:
            out.append((t, f"error: {e}", float("inf")))
        stop.wait(1.0)


def summary(values):
    if not values:
        return "none"
    return (f"min {min(values):.2f}, median {sl.percentile(values, 50):.2f}, "
            f"p90 {sl.percentile(values, 90):.2f}, max {max(values):.2f}")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--idle", type=int, default=2000)
    parser.add_argument("--half", type=int, default=200)
    parser.add_argument("--service-nofile", type=int, default=8192)
    parser.add_argument("--limit", type=float, default=90.0, help="seconds for the whole run")
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)

    sl.enter(nofile=args.idle + args.half + 4096)
    failures = []
    with sl.BenchLab(binary) as bench:
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        bench.set_registry(sl.lab.explorer_commit(commit), sl.lab.master_commit(commit))
        bench.start_dns(sl.all_answer(bench), queries=False, round_gap=1.0)
        service = sl.Service(bench, binary, "5s", nofile=args.service_nofile)
        sl.wait_scrape(service, r'^tz61_dns_commit\{metric="invalid"\} 0$', 20)
        baseline = []
        for _ in range(5):
            baseline.append(sl.http_get(service.port)[2] * 1e3)
            time.sleep(0.2)
        before = service.stats()
        t0 = time.time()
        deadline = t0 + args.limit

        sel = selectors.DefaultSelector()
        conns = []
        open_connections("idle", args.idle, service.port, sel, conns)
        scrapes = []
        stop = threading.Event()
        scraper = threading.Thread(target=fresh_scrapes, args=(service.port, deadline, stop, scrapes), daemon=True)
        scraper.start()

        peak = dict(before)
        half_opened = False
        setup_done = None
        last_sample = 0.0
        while time.time() < deadline:
            for key, mask in sel.select(timeout=0.05):
                on_event(sel, key.data, mask, time.time())
            now = time.time()
            idle = [c for c in conns if c.kind == "idle"]
            if not half_opened and all(c.state not in ("connecting", "reading") for c in idle):
                setup_done = now
                open_connections("half", args.half, service.port, sel, conns)
                half_opened = True
            elif not half_opened and now - t0 > 20:
                # Not all answered within 20 s: go on with what there is.
                setup_done = now
                open_connections("half", args.half, service.port, sel, conns)
                half_opened = True
            if now - last_sample > 0.5 and service.alive():
                s = service.stats()
                for k in ("fds", "rss_kib", "anon_kib", "threads"):
                    peak[k] = max(peak[k], s[k])
                last_sample = now
            if half_opened and all(c.state in ("closed", "failed") for c in conns):
                break
        stop.set()
        scraper.join(10)
        end = time.time()
        time.sleep(1.0)
        after = service.stats()
        # The same burst of scrapes again, each connection closed after its
        # answer: a leak would add to the anonymous memory, a high-water mark
        # would not.
        sel2 = selectors.DefaultSelector()
        again = []
        open_connections("idle", args.idle, service.port, sel2, again)
        burst_deadline = time.time() + 20
        while time.time() < burst_deadline and any(c.state in ("connecting", "reading") for c in again):
            for key, mask in sel2.select(timeout=0.05):
                on_event(sel2, key.data, mask, time.time())
        for c in again:
            if c.state != "closed":
                c.sock.close()
        time.sleep(1.0)
        after_again = service.stats()
        status = service.stop()
        log = service.log()
        for c in conns:
            if c.state not in ("closed", "failed"):
                c.sock.close()

    idle = [c for c in conns if c.kind == "idle"]
    half = [c for c in conns if c.kind == "half"]
    answered = [c for c in idle if c.answered]
    print(f"connections: {os.path.basename(binary)}, {args.idle} kept-alive idle connections, {args.half} half "
          f"requests, service soft limit on open files {args.service_nofile}, {os.cpu_count()} CPUs")
    print()
    print(f"{len(answered)} of {args.idle} scrapes answered on the kept-alive connections, the last "
          f"{(max(c.answered for c in answered) - t0) if answered else float('nan'):.2f} s after the first "
          f"connect; {sum(1 for c in idle if c.state == 'bad')} answers other than 200")
    if len(answered) != args.idle:
        failures.append(f"only {len(answered)} of {args.idle} kept-alive scrapes answered")

    idle_closed = [c.closed - c.first_byte for c in answered if c.closed]
    print(f"idle connections closed by the server: {len(idle_closed)} of {len(answered)}, "
          f"seconds after their answer's first bytes: {summary(idle_closed)}")
    if len(idle_closed) != len(answered):
        failures.append(f"{len(answered) - len(idle_closed)} idle connections still open at the end")
    if idle_closed and (min(idle_closed) < IDLE_TIMEOUT - 0.1 or max(idle_closed) > IDLE_TIMEOUT + 1.0):
        failures.append(f"idle connections closed after {summary(idle_closed)} s (goal {IDLE_TIMEOUT:g} s)")

    half_closed = [c.closed - c.connected for c in half if c.closed and c.connected]
    print(f"half requests cut by the server: {len(half_closed)} of {len(half)}, seconds after connecting: "
          f"{summary(half_closed)}")
    if len(half_closed) != len(half):
        failures.append(f"{len(half) - len(half_closed)} half requests still open at the end")
    if half_closed and (min(half_closed) < READ_TIMEOUT - 0.1 or max(half_closed) > READ_TIMEOUT + 1.0):
        failures.append(f"half requests cut after {summary(half_closed)} s (goal {READ_TIMEOUT:g} s)")

    print()
    print(f"fresh scrapes before the connections: {len(baseline)}, ms {summary(baseline)}")
    half_start = setup_done or end
    first_half_cut = min((c.closed for c in half if c.closed), default=end)
    first_idle_cut = min((c.closed for c in answered if c.closed), default=end)
    phases = [("setting up the kept-alive connections", t0, half_start),
              (f"{args.idle} idle + {args.half} half open", half_start, first_half_cut),
              (f"{args.idle} idle open", first_half_cut, first_idle_cut),
              ("after the idle ones closed", first_idle_cut, end + 1)]
    bad = [s for s in scrapes if s[1] != 200]
    for name, a, b in phases:
        values = [ms for t, st, ms in scrapes if a <= t < b and st == 200]
        print(f"fresh scrapes, {name}: {len(values)}, ms {summary(values)}")
    steady = [ms for t, st, ms in scrapes if t >= half_start and st == 200]
    if bad:
        failures.append(f"{len(bad)} fresh scrapes failed: {bad[:3]}")
    if steady and max(steady) >= SCRAPE_GOAL_MS:
        failures.append(f"a fresh scrape took {max(steady):.2f} ms with the connections open "
                        f"(goal < {SCRAPE_GOAL_MS:g} ms)")

    print()
    print(f"before: {sl.format_stats(before)}")
    print(f"peak:   fds {peak['fds']}, VmRSS {peak['rss_kib'] / 1024:.1f} MiB (anonymous "
          f"{peak['anon_kib'] / 1024:.1f} MiB), threads {peak['threads']}")
    print(f"after:  {sl.format_stats(after)}")
    print(f"after {sum(1 for c in again if c.answered)} more scrapes at once, each connection closed after "
          f"its answer: {sl.format_stats(after_again)}")
    grown = (after_again["anon_kib"] - after["anon_kib"]) / 1024
    if grown > 2.0:
        failures.append(f"anonymous memory grew by {grown:.1f} MiB on the second burst")
    if after["fds"] > before["fds"]:
        failures.append(f"open fds {before['fds']} before, {after['fds']} after")
    sl.check_warnings(log, failures, show=3)
    print(f"run: {end - t0:.1f} s")
    sl.conclude(status, failures)


if __name__ == "__main__":
    main()
