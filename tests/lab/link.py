#!/usr/bin/env python3
"""A point-to-point link with a delay between the caller's network namespace
(the servers' side) and another one (a vantage point), for the lab of several
vantage points (tests/lab/vantage.py).

Two TUN devices, one on each side, and this program between them: every IP
packet read from one side is written to the other after half the link's delay,
so a round trip through the link takes the whole delay. A control file (JSON:
{"drop": [address, ...]}) names destinations whose packets the link drops on
the way to the servers, as a broken path to those servers would; it is read
again whenever it changes.

The kernels this lab runs on need not have the netem queueing discipline, so
the delay is this program's own; it holds packets in a heap ordered by their
time of delivery, which keeps their order since every packet of one direction
waits the same time.

Usage: link.py NAME PID INDEX DELAY_MS CONTROL
  NAME     the devices are NAME-s (servers' side) and NAME-v (moved into PID's namespace)
  PID      a process whose network namespace is the vantage point's
  INDEX    0..63: the link's addresses, 172.31.61.{4i+1,4i+2} and fd00:61:0:i::{1,2}
It prints "ready" once both ends are configured, and ends at SIGTERM.
"""

import fcntl
import heapq
import ipaddress
import json
import os
import select
import signal
import struct
import subprocess
import sys
import time

TUNSETIFF = 0x400454CA
IFF_TUN = 0x0001
IFF_NO_PI = 0x1000
MAX_QUEUED = 10000  # packets held per link; beyond, new ones are dropped as a full queue would


def addresses(index):
    """(servers' end, vantage end) of link `index`, IPv4 and IPv6."""
    return ((f"172.31.61.{4 * index + 1}", f"172.31.61.{4 * index + 2}"),
            (f"fd00:61:0:{index:x}::1", f"fd00:61:0:{index:x}::2"))


def open_tun(name):
    fd = os.open("/dev/net/tun", os.O_RDWR | os.O_NONBLOCK)
    fcntl.ioctl(fd, TUNSETIFF, struct.pack("16sH", name.encode(), IFF_TUN | IFF_NO_PI))
    return fd


def destination(packet):
    version = packet[0] >> 4 if packet else 0
    if version == 4 and len(packet) >= 20:
        return str(ipaddress.IPv4Address(packet[16:20]))
    if version == 6 and len(packet) >= 40:
        return str(ipaddress.IPv6Address(packet[24:40]))
    return None


def configure(name, pid, index):
    (s4, v4), (s6, v6) = addresses(index)
    ours, theirs = f"{name}-s", f"{name}-v"
    run = lambda *argv: subprocess.run(argv, check=True)
    inside = ["nsenter", f"--net=/proc/{pid}/ns/net"]
    run("ip", "link", "set", theirs, "netns", str(pid))
    run("ip", "link", "set", ours, "up")
    run("ip", "addr", "add", s4, "peer", f"{v4}/32", "dev", ours)
    run("ip", "-6", "addr", "add", f"{s6}/128", "dev", ours, "nodad")
    run("ip", "-6", "route", "add", f"{v6}/128", "dev", ours)
    run(*inside, "ip", "link", "set", "lo", "up")
    run(*inside, "ip", "link", "set", theirs, "up")
    run(*inside, "ip", "addr", "add", v4, "peer", f"{s4}/32", "dev", theirs)
    run(*inside, "ip", "-6", "addr", "add", f"{v6}/128", "dev", theirs, "nodad")
    run(*inside, "ip", "route", "add", "default", "dev", theirs)
    run(*inside, "ip", "-6", "route", "add", "default", "dev", theirs)


class Control:
    def __init__(self, path):
        self.path = path
        self.stamp = None
        self.drop = frozenset()

    def refresh(self):
        try:
            stat = os.stat(self.path)
        except OSError:
            self.stamp, self.drop = None, frozenset()
            return
        stamp = (stat.st_mtime_ns, stat.st_size, stat.st_ino)
        if stamp == self.stamp:
            return
        try:
            with open(self.path, encoding="utf-8") as f:
                self.drop = frozenset(str(ipaddress.ip_address(a)) for a in json.load(f).get("drop", []))
            self.stamp = stamp
        except (OSError, ValueError):
            pass  # half-written: read it again at the next turn


def relay(servers_fd, vantage_fd, delay, control):
    half = delay / 2
    queue = []  # (due, sequence, fd to write, packet)
    sequence = 0
    next_control = 0.0
    while True:
        now = time.monotonic()
        if now >= next_control:
            control.refresh()
            next_control = now + 0.1
        while queue and queue[0][0] <= now:
            _, _, fd, packet = heapq.heappop(queue)
            try:
                os.write(fd, packet)
            except OSError:
                pass  # the other end is down: the packet is lost, as on a wire
        timeout = min(next_control - now, queue[0][0] - now if queue else 1.0)
        ready, _, _ = select.select([servers_fd, vantage_fd], [], [], max(timeout, 0))
        now = time.monotonic()
        for fd in ready:
            for _ in range(64):
                try:
                    packet = os.read(fd, 65536)
                except BlockingIOError:
                    break
                if fd == vantage_fd and destination(packet) in control.drop:
                    continue
                if len(queue) >= MAX_QUEUED:
                    continue
                out = servers_fd if fd == vantage_fd else vantage_fd
                sequence += 1
                heapq.heappush(queue, (now + half, sequence, out, packet))


def main():
    name, pid, index, delay_ms, control = sys.argv[1:6]
    index = int(index)
    if not 0 <= index < 64 or len(name) > 12:
        sys.exit("INDEX must be 0..63 and NAME at most 12 characters")
    signal.signal(signal.SIGTERM, lambda *_: sys.exit(0))
    servers_fd, vantage_fd = open_tun(f"{name}-s"), open_tun(f"{name}-v")
    configure(name, int(pid), index)
    print("ready", flush=True)
    relay(servers_fd, vantage_fd, float(delay_ms) / 1000, Control(control))


if __name__ == "__main__":
    main()
