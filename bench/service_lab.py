"""Shared parts of the whole-service benchmarks (load_during_ticks.py,
connections.py, dns_faults.py, registry_faults.py, registry_endpoints.py, soak.py).

They run the real binary inside the lab of tests/lab/lab.py: a private
network namespace (lab.enter() re-executes the script under unshare) with the
table's 64 addresses and the explorer's on loopback, and the lab's two peers:
the DNS peer (tz61-dns-peer, beside the binary), which stamps every query with
the kernel's receive time, and the HTTP peer as explorer and master, whose
routes can also be faults.

The service's standard error is read on a thread that stamps every line with
its arrival time, so log lines can be timed to the millisecond although their
own time stamps have whole seconds.
"""

import dataclasses
import os
import re
import resource
import signal
import socket
import subprocess
import sys
import threading
import time

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, ".."))
sys.path.insert(0, os.path.join(SOURCE_DIR, "tests", "lab"))

import lab  # noqa: E402

DEFAULT_BINARY = os.path.join(SOURCE_DIR, "build-load", "tz61-stats")
PORT = 18001


def enter(nofile=None):
    """Into a private network and mount namespace (once), loopback up; raises
    this process's open-file limit to `nofile` when given."""
    lab.enter()
    if nofile:
        soft, hard = resource.getrlimit(resource.RLIMIT_NOFILE)
        if hard != resource.RLIM_INFINITY and hard < nofile:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, nofile))
        else:
            resource.setrlimit(resource.RLIMIT_NOFILE, (nofile, hard))


def binary_path(path):
    path = os.path.abspath(path or DEFAULT_BINARY)
    if not os.access(path, os.X_OK):
        sys.exit(f"no binary at {path}: scripts/build.sh build-load -DCMAKE_BUILD_TYPE=Release "
                 "-DTZ61_BUILD_TESTS=OFF -DTZ61_BUILD_PEERS=ON")
    return path


class BenchLab(lab.Lab):
    """The lab with every table address on loopback but no NSD and no DNS
    peer until the script starts one (start_dns) with its own behaviours."""

    def __init__(self, binary):
        rows = [dataclasses.replace(row, peer="bench") for row in lab.load_rows()]
        super().__init__(rows, binary=binary)


class Service:
    """The binary, started by the lab (so stopped by pid at the end), its
    standard error read line by line with arrival times."""

    def __init__(self, bench, binary, refresh, port=PORT, nofile=None, log_level="info"):
        argv = [binary, "--Refresh", refresh, "--BindAddress", f"127.0.0.1:{port}", "--LogLevel", log_level]
        if nofile:
            # The soft limit is inherited: prlimit sets it and execs the binary (same pid).
            argv = ["prlimit", f"--nofile={nofile}:{nofile}", "--"] + argv
        self.port = port
        self.started = time.time()
        self.proc = bench.spawn("tz61-stats", argv, stdout=subprocess.DEVNULL, stderr=subprocess.PIPE)
        self.pid = self.proc.pid
        self.lines = []  # (arrival time, text)
        self.lock = threading.Lock()
        self.reader = threading.Thread(target=self._read, daemon=True)
        self.reader.start()

    def _read(self):
        for raw in self.proc.stderr:
            stamp = time.time()
            with self.lock:
                self.lines.append((stamp, raw.decode("utf-8", "replace").rstrip("\n")))

    def log(self):
        with self.lock:
            return list(self.lines)

    def wait_line(self, pattern, timeout, start=0):
        """The first (time, line) from index `start` on that matches, or None."""
        rx = re.compile(pattern)
        deadline = time.monotonic() + timeout
        while time.monotonic() < deadline:
            with self.lock:
                for stamp, line in self.lines[start:]:
                    if rx.search(line):
                        return stamp, line
            if self.proc.poll() is not None:
                return None
            time.sleep(0.02)
        return None

    def alive(self):
        return self.proc.poll() is None

    def stats(self):
        """Open fds, VmRSS, RssAnon and RssFile (KiB), threads, from /proc/<pid>."""
        return process_stats(self.pid)

    def stop(self, limit=30):
        """SIGINT and the wait for the orderly stop: the exit status, or None."""
        if self.proc.poll() is None:
            self.proc.send_signal(signal.SIGINT)
            try:
                self.proc.wait(limit)
            except subprocess.TimeoutExpired:
                return None
        self.reader.join(2)
        return self.proc.returncode


def process_stats(pid):
    """Open fds, VmRSS, RssAnon and RssFile (KiB), threads of any process, from /proc/<pid>."""
    status = {}
    with open(f"/proc/{pid}/status", encoding="utf-8") as f:
        for line in f:
            key, _, value = line.partition(":")
            status[key] = value.split()
    return {"fds": len(os.listdir(f"/proc/{pid}/fd")), "rss_kib": int(status["VmRSS"][0]),
            "anon_kib": int(status["RssAnon"][0]), "file_kib": int(status["RssFile"][0]),
            "threads": int(status["Threads"][0])}


def cpu_seconds(pid):
    """User plus system CPU time of a process so far (utime and stime, fields 14 and 15 of its stat)."""
    with open(f"/proc/{pid}/stat", encoding="utf-8") as f:
        fields = f.read().rsplit(")", 1)[1].split()
    return (int(fields[11]) + int(fields[12])) / os.sysconf("SC_CLK_TCK")


def format_stats(s):
    return (f"fds {s['fds']}, VmRSS {s['rss_kib'] / 1024:.1f} MiB (anonymous {s['anon_kib'] / 1024:.1f} MiB), "
            f"threads {s['threads']}")


def log_fields(line):
    """The key=value fields of one plain-layout log line."""
    fields = {}
    for key, value in re.findall(r'(\w+)=("(?:[^"\\]|\\.)*"|\S*)', line):
        if value.startswith('"'):
            value = re.sub(r'\\(.)', lambda m: {"n": "\n", "t": "\t"}.get(m.group(1), m.group(1)), value[1:-1])
        fields[key] = value
    return fields


def server_addr(server_field):
    """The addr of a "server" log field: &{role owner name ip addr soa}."""
    parts = server_field.strip("&{}").split(" ")
    return parts[4] if len(parts) >= 6 else None


def http_get(port, path="/metrics", timeout=5, headers=()):
    """One request on a new connection: (status, body bytes, seconds)."""
    start = time.perf_counter()
    with socket.create_connection(("127.0.0.1", port), timeout=timeout) as s:
        request = f"GET {path} HTTP/1.1\r\nHost: bench\r\nConnection: close\r\n"
        request += "".join(f"{k}: {v}\r\n" for k, v in headers) + "\r\n"
        s.sendall(request.encode())
        data = b""
        while True:
            chunk = s.recv(65536)
            if not chunk:
                break
            data += chunk
    elapsed = time.perf_counter() - start
    head, _, body = data.partition(b"\r\n\r\n")
    status = int(head.split(b" ", 2)[1]) if head.startswith(b"HTTP/") else 0
    return status, body, elapsed


def wait_scrape(service, pattern, timeout):
    """Scrapes until the body matches `pattern` (a regex over the text)."""
    rx = re.compile(pattern, re.M)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not service.alive():
            raise RuntimeError(f"the service ended with status {service.proc.returncode}")
        try:
            status, body, _ = http_get(service.port)
            if status == 200 and rx.search(body.decode("utf-8", "replace")):
                return body.decode()
        except OSError:
            pass
        time.sleep(0.1)
    raise RuntimeError(f"no scrape matched {pattern!r} within {timeout} s")


def percentile(values, p):
    values = sorted(values)
    if not values:
        return float("nan")
    k = min(len(values) - 1, max(0, round(p / 100 * (len(values) - 1))))
    return values[k]


def all_answer(bench):
    return {row.host: "answer" for row in bench.rows}


def check_warnings(log, failures, show=3):
    """Counts the service's warning and error lines; any of them is a finding."""
    warnings = [line for _, line in log if "level=warning" in line or "level=error" in line]
    print(f"warnings or errors in the service's log: {len(warnings)}")
    for line in warnings[:show]:
        print("  " + line[:300])
    if warnings:
        failures.append(f"{len(warnings)} warnings in the log")


def conclude(status, failures):
    """The last lines of every benchmark: the exit status after SIGINT, then
    the findings (exit 1) or "all targets met"."""
    print(f"exit status after SIGINT: {status}")
    if status != 0:
        failures.append(f"exit status {status}")
    print()
    if failures:
        print("FINDINGS: " + "; ".join(failures))
        sys.exit(1)
    print("all targets met")
