#!/usr/bin/env python3
"""The registry client against endpoints that cost it descriptors, threads or
its whole time budget, with the whole service in the lab. Every DNS row
answers; the two commits differ, so the commit source fetches at every tick.

1. A dead address first: the explorer's name resolves to an IPv6 address
   whose SYNs go unanswered (a listener with a full queue on that address of
   the namespace's loopback), then to the live IPv4 address. --Refresh 5s,
   the first tick: when the explorer's request reaches the live peer after
   the tick's DNS round, and the update gauge after the tick.
2. A redirect chain through nine new endpoints at every tick (nine new names
   of the live explorer address each second) at --Refresh 1s for 60 s: the
   service's open files and its connections to the explorer's port, sampled
   every second.
3. A system resolver that never answers ("options timeout:30 attempts:5",
   the explorer's name in no hosts file) at --Refresh 1s for 180 s: threads
   and open files, sampled every second.

Prints every figure with its bound and ends with "all targets met" or a
FINDINGS line (exit status 1).

Usage (root): bench/registry_endpoints.py [--binary build-rel/tz61-stats]
"""

import argparse
import os
import socket
import subprocess
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

lab = sl.lab

EXPLORER = lab.EXPLORER_NAME
DEAD_V6 = "2001:db8:61::42"  # on the namespace's loopback only
HOPS = 9
CHAIN_SECONDS = 60
SILENT_SECONDS = 180
# The bounds.
REACHED_WITHIN = 3.0  # seconds from the tick to the request at the live peer
IDLE_KEPT = 4         # idle registry connections: the two endpoints' own and two others
THREADS_AT_MOST = 5
FD_DRIFT = 2          # open files, the last sample against one once the first fetches are done


class FullListener:
    """A TCP listener that never accepts, its queue full: SYNs to it go
    unanswered."""

    def __init__(self, address, port):
        family = socket.AF_INET6 if ":" in address else socket.AF_INET
        self.sock = socket.socket(family, socket.SOCK_STREAM)
        self.sock.bind((address, port))
        self.sock.listen(0)
        self.fillers = []
        for _ in range(2):
            c = socket.socket(family, socket.SOCK_STREAM)
            c.setblocking(False)
            try:
                c.connect((address, port))
            except BlockingIOError:
                pass
            self.fillers.append(c)
        time.sleep(0.1)

    def close(self):
        for c in self.fillers:
            c.close()
        self.sock.close()


class SilentNameServer:
    """UDP port 53 of 127.0.0.1: reads every query, answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        threading.Thread(target=self._read, daemon=True).start()

    def _read(self):
        while True:
            try:
                self.sock.recv(512)
            except OSError:
                return


def write_hosts(bench, lines):
    """The lab's /etc/hosts (bind-mounted from its file) written in place."""
    with open(bench.path("hosts"), "w", encoding="utf-8") as f:
        f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
        for address, name in lines:
            f.write(f"{address}\t{name}\n")


def write_routes(bench, routes):
    bench._write_json("http-routes.json", routes)


def connections_to(pid, port):
    """The process's TCP connections to `port`, from /proc/<pid>/net/tcp{,6}
    and its descriptors."""
    inodes = set()
    for fd in os.listdir(f"/proc/{pid}/fd"):
        try:
            target = os.readlink(f"/proc/{pid}/fd/{fd}")
        except OSError:
            continue
        if target.startswith("socket:["):
            inodes.add(target[8:-1])
    count = 0
    for table in ("tcp", "tcp6"):
        with open(f"/proc/{pid}/net/{table}", encoding="utf-8") as f:
            next(f)
            for line in f:
                fields = line.split()
                remote_port = int(fields[2].rsplit(":", 1)[1], 16)
                if remote_port == port and fields[9] in inodes:
                    count += 1
    return count


def sample_for(service, seconds, extra=None):
    """Samples the service's stats once a second for `seconds`."""
    out = []
    end = time.monotonic() + seconds
    while time.monotonic() < end and service.alive():
        s = service.stats()
        if extra:
            s.update(extra())
        out.append((time.monotonic(), s))
        time.sleep(1)
    return out


def dead_address_first(bench, binary, failures):
    print("1. The explorer's name: a dead IPv6 address first, the live IPv4 address second")
    subprocess.run(["ip", "-6", "addr", "add", f"{DEAD_V6}/128", "dev", "lo", "nodad"], check=True)
    write_hosts(bench, [(DEAD_V6, EXPLORER), (lab.EXPLORER_ADDR, EXPLORER)])
    order = [a[4][0] for a in socket.getaddrinfo(EXPLORER, lab.EXPLORER_PORT, type=socket.SOCK_STREAM)]
    print(f"   the system resolver's order: {', '.join(order)}")
    if not order or order[0] != DEAD_V6:
        failures.append("the dead address does not come first: the case shows nothing")
    dead = FullListener(DEAD_V6, lab.EXPLORER_PORT)
    try:
        write_routes(bench, {f"explorer {lab.EXPLORER_PATH}": lab.explorer_commit("a" * 40),
                             f"master {lab.MASTER_PATH}": lab.master_commit("b" * 40)})
        start = len(bench.http_log.all())
        service = sl.Service(bench, binary, "5s")
        service.wait_line(r'msg="Starting data collection"', 10)
        try:
            body = sl.wait_scrape(service, r'^tz61_dns_commit\{metric="update"\} (0|-1)$', 30)
        except RuntimeError as e:
            body = ""
            failures.append(str(e))
        requests = [e for e in bench.http_log.all()[start:] if e.get("event") == "request"
                    and e.get("listener") == "explorer"]
        update = [line for line in body.splitlines() if line.startswith('tz61_dns_commit{metric="update"}')]
        # The commit source runs right after the tick's DNS round: its last
        # query before the explorer's request marks the fetch's start.
        queries = [e["time"] for e in bench.dns_queries()]
        before = [t for t in queries if requests and t <= requests[0]["time"]]
        if requests and before:
            reached = requests[0]["time"] - max(before)
            print(f"   the explorer's request at the live peer {reached:.2f} s after the tick's DNS round "
                  f"(bound {REACHED_WITHIN:g} s)")
            if reached > REACHED_WITHIN:
                failures.append(f"the live address was reached only after {reached:.2f} s")
        else:
            print("   the explorer's request never reached the live peer")
            failures.append("the live address was never reached")
        print(f"   after the first tick: {update[0] if update else 'no update gauge'}")
        service.stop()
    finally:
        dead.close()
        subprocess.run(["ip", "-6", "addr", "del", f"{DEAD_V6}/128", "dev", "lo"], check=False)


def chain_routes(generation):
    """The explorer's answer after a chain through the nine names of one
    generation; the master's answer differs."""
    routes = {f"master {lab.MASTER_PATH}": lab.master_commit("b" * 40)}
    path = lab.EXPLORER_PATH
    for i in range(1, HOPS + 1):
        name = f"hop{generation}-{i}.registry.tz61"
        routes[f"explorer {path}"] = {"status": 302,
                                      "headers": {"Location": f"http://{name}:{lab.EXPLORER_PORT}/hop{i}"}}
        path = f"/hop{i}"
    routes[f"explorer {path}"] = lab.explorer_commit("a" * 40)
    return routes, path


def redirect_chain(bench, binary, failures):
    print(f"2. A redirect chain through {HOPS} new endpoints at every tick, --Refresh 1s for {CHAIN_SECONDS} s")
    generations = CHAIN_SECONDS + 10
    write_hosts(bench, [(lab.EXPLORER_ADDR, EXPLORER)] + [(lab.EXPLORER_ADDR, f"hop{g}-{i}.registry.tz61")
                                                          for g in range(generations) for i in range(1, HOPS + 1)])
    routes, final_path = chain_routes(0)
    write_routes(bench, routes)
    done = threading.Event()

    def rotate():
        """New names for the chain every second."""
        for generation in range(1, generations):
            if done.wait(1):
                return
            write_routes(bench, chain_routes(generation)[0])

    rotator = threading.Thread(target=rotate, daemon=True)
    rotator.start()
    service = sl.Service(bench, binary, "1s")
    service.wait_line(r'msg="Starting data collection"', 10)
    samples = sample_for(service, CHAIN_SECONDS, lambda: {"explorer": connections_to(service.pid, lab.EXPLORER_PORT)})
    done.set()
    rotator.join()
    fetched = len([e for e in bench.http_log.all() if e.get("event") == "request" and e.get("path") == final_path])
    service.stop()
    fds = [s["fds"] for _, s in samples]
    settled = [s["fds"] for t, s in samples if t - samples[0][0] >= 10]
    kept = [s["explorer"] for _, s in samples]
    print(f"   chains fetched to the end: {fetched}")
    print(f"   open files: first {fds[0]}, at 10 s {settled[0]}, max {max(fds)}, last {fds[-1]}")
    print(f"   connections to the explorer's address: max {max(kept)}, last {kept[-1]} "
          f"(bound {IDLE_KEPT - 1}: its own and two others)")
    if max(kept) > IDLE_KEPT - 1:
        failures.append(f"{max(kept)} connections to the explorer's endpoints")
    if fds[-1] - settled[0] > FD_DRIFT:
        failures.append(f"open files grew from {settled[0]} at 10 s to {fds[-1]}")


def silent_resolver(bench, binary, failures):
    print(f"3. A system resolver that never answers, --Refresh 1s for {SILENT_SECONDS} s")
    write_hosts(bench, [])
    resolv = bench.path("resolv.conf")
    with open(resolv, "w", encoding="utf-8") as f:
        f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:5\n")
    subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
    server = SilentNameServer()
    try:
        write_routes(bench, {f"explorer {lab.EXPLORER_PATH}": lab.explorer_commit("a" * 40),
                             f"master {lab.MASTER_PATH}": lab.master_commit("b" * 40)})
        service = sl.Service(bench, binary, "1s")
        service.wait_line(r'msg="Starting data collection"', 10)
        samples = sample_for(service, SILENT_SECONDS)
        failed = len([line for _, line in service.log() if "Unable to query registry explorer" in line])
        service.stop()
    finally:
        server.sock.close()
        subprocess.run(["umount", "/etc/resolv.conf"], check=False)
    threads = [s["threads"] for _, s in samples]
    fds = [s["fds"] for _, s in samples]
    after_a_minute = [s["fds"] for t, s in samples if t - samples[0][0] >= 60]
    print(f"   explorer fetches failed: {failed}")
    print(f"   threads: first {threads[0]}, max {max(threads)}, last {threads[-1]} (bound {THREADS_AT_MOST})")
    print(f"   open files: first {fds[0]}, max {max(fds)}, at one minute {after_a_minute[0]}, last {fds[-1]}")
    if max(threads) > THREADS_AT_MOST:
        failures.append(f"{max(threads)} threads under a silent resolver")
    if after_a_minute and fds[-1] - after_a_minute[0] > FD_DRIFT:
        failures.append(f"open files grew from {after_a_minute[0]} to {fds[-1]} after the first minute")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--cases", default="1,2,3")
    args = parser.parse_args()
    binary = sl.binary_path(args.binary)

    sl.enter()
    failures = []
    with sl.BenchLab(binary) as bench:
        bench.start_dns(sl.all_answer(bench), queries=True, round_gap=0.5)
        print(f"registry_endpoints: {binary}, {os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
        cases = {"1": dead_address_first, "2": redirect_chain, "3": silent_resolver}
        for key in args.cases.split(","):
            cases[key](bench, binary, failures)
    print()
    if failures:
        print("FINDINGS: " + "; ".join(failures))
        sys.exit(1)
    print("all targets met")


if __name__ == "__main__":
    main()
