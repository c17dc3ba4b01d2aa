#!/usr/bin/env python3
"""What held uploads cost the service's memory: the real binary (--Refresh 1h,
so no round runs) in a private network namespace, VmRSS idle, then with
--count connections that each send a body one byte short of a Content-Length
at the body limit (1 MiB) and hold it, and after they end: at once and once the
service's allocator has had a few seconds. Repeated --repeat times, each a
fresh process; prints every figure and the medians beside the targets (with
200 uploads at most 32 MiB above idle, back within 2 MiB of idle after).

    sudo bench/body_memory.py --binary build-rel/tz61-stats

Every loop is bounded: the uploads are sent once, each socket with a 10 s
time-out, and the service is stopped by its pid.
"""

import argparse
import os
import signal
import socket
import statistics
import subprocess
import sys
import time

import service_lab as sl

LIMIT = 1024 * 1024


def rss_mib(pid):
    return sl.process_stats(pid)["rss_kib"] / 1024


def wait_listening(port, timeout=10):
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        try:
            sl.http_get(port)
            return
        except OSError:
            time.sleep(0.05)
    sys.exit(f"nothing listens on {port}")


def one_run(binary, port, count):
    proc = subprocess.Popen([binary, "--Refresh", "1h", "--BindAddress", f"127.0.0.1:{port}"],
                            stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
    try:
        wait_listening(port)
        time.sleep(0.5)
        idle = rss_mib(proc.pid)
        head = f"POST /metrics HTTP/1.1\r\nHost: test\r\nContent-Length: {LIMIT}\r\n\r\n".encode()
        body = b"b" * (LIMIT - 1)
        uploads = []
        for _ in range(count):
            upload = socket.create_connection(("127.0.0.1", port), timeout=10)
            upload.sendall(head + body)
            uploads.append(upload)
        time.sleep(1)
        held = rss_mib(proc.pid)
        for upload in uploads:
            upload.close()
        time.sleep(0.5)
        after = rss_mib(proc.pid)
        time.sleep(3)
        settled = rss_mib(proc.pid)
        return {"idle": idle, "held": held, "after": after, "settled": settled}
    finally:
        proc.send_signal(signal.SIGINT)
        try:
            proc.wait(30)
        except subprocess.TimeoutExpired:
            proc.kill()
            proc.wait()


def main():
    parser = argparse.ArgumentParser(description=__doc__.splitlines()[0])
    parser.add_argument("--binary", default=os.path.join(sl.SOURCE_DIR, "build-rel", "tz61-stats"))
    parser.add_argument("--count", type=int, default=200)
    parser.add_argument("--repeat", type=int, default=3)
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)
    sl.enter(nofile=4096)
    runs = []
    for i in range(args.repeat):
        run = one_run(binary, sl.PORT, args.count)
        runs.append(run)
        print(f"run {i + 1}: idle {run['idle']:.2f} MiB, with {args.count} uploads {run['held']:.2f}, "
              f"0.5 s after {run['after']:.2f}, 3.5 s after {run['settled']:.2f}", flush=True)
    med = {key: statistics.median(run[key] for run in runs) for key in runs[0]}
    raised = med["held"] - med["idle"]
    left = med["settled"] - med["idle"]
    print()
    print("| Figure (median) | MiB | Target |")
    print("|---|---:|---|")
    print(f"| VmRSS idle | {med['idle']:.2f} | |")
    print(f"| raised by {args.count} held uploads | {raised:+.2f} | < 32 |")
    print(f"| above idle 0.5 s after they end | {med['after'] - med['idle']:+.2f} | |")
    print(f"| above idle 3.5 s after they end | {left:+.2f} | < 2 |")
    missed = []
    if args.count >= 200 and raised >= 32:
        missed.append("held uploads")
    if left >= 2:
        missed.append("memory back after the uploads")
    print("all targets met" if not missed else "MISSED: " + ", ".join(missed))
    return 1 if missed else 0


if __name__ == "__main__":
    sys.exit(main())
