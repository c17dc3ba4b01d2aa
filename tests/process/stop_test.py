"""The orderly stop while a collection round is under way: the round runs to
its end (the server still answers meanwhile), then the server is shut down
and the process exits 0; with rounds longer than the interval, at most one
more round runs."""

import json
import os
import random
import socket
import subprocess
import sys
import tempfile
import threading
import time
import unittest

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))
import netns  # noqa: E402

netns.enter()

# One row of the built-in table; a socket on it that reads queries and never
# answers keeps that row's probe waiting for its full 4 s in each of the three
# rounds. Every other address is unreachable in this namespace and fails at once.
SILENT = "10.61.0.53"


class SilentPeer:
    def __init__(self):
        subprocess.run(["ip", "addr", "add", SILENT + "/32", "dev", "lo"], check=True)
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind((SILENT, 53))
        self.sock.settimeout(0.2)
        self.queries = []
        self.running = True
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while self.running:
            try:
                self.sock.recvfrom(512)
                self.queries.append(time.monotonic())
            except socket.timeout:
                pass

    def wait_queries(self, n, timeout=30):
        deadline = time.monotonic() + timeout
        while len(self.queries) < n:
            if time.monotonic() > deadline:
                raise AssertionError(f"{len(self.queries)} queries, wanted {n}")
            time.sleep(0.01)

    def close(self):
        self.running = False
        self.thread.join(2)
        self.sock.close()


class StopDuringARound(unittest.TestCase):
    def test_interrupt_waits_for_the_round_then_exits_0(self):
        peer = SilentPeer()
        self.addCleanup(peer.close)
        service = netns.Service("-b", "127.0.0.1:18030", "-i", "15s")
        self.addCleanup(service.close)
        # The interval is longer than a round (3 x 4 s), so no tick waits in
        # the mailbox when the round ends and the stop is the loop's only choice.
        peer.wait_queries(1)  # the first round has begun
        round_start = peer.queries[0]
        service.interrupt()
        service.wait_for("Server shutting down", timeout=5)

        # The round goes on: the server still answers, and the silent row is
        # asked again in rounds 2 and 3.
        status, _, _ = netns.get("http://127.0.0.1:18030/metrics")
        self.assertEqual(status, 200)
        self.assertEqual(service.finish(timeout=30), 0)
        ended = time.monotonic()
        self.assertEqual(len(peer.queries), 3, "three rounds, then no further tick")
        self.assertGreater(ended - round_start, 11.5, "the round's three 4-second waits ran out")

        err = service.stderr()
        lines = err.splitlines()
        shutting = next(i for i, l in enumerate(lines) if "Server shutting down" in l)
        silent_failures = [i for i, l in enumerate(lines)
                           if "Failed to query DNS server" in l and SILENT + ":53" in l]
        self.assertEqual(len(silent_failures), 3, err)
        self.assertTrue(all(i > shutting for i in silent_failures[1:]))
        self.assertIn("i/o timeout", lines[silent_failures[-1]])
        self.assertIn("Shutdown complete, all done", lines[-1])
        # The commit source of the round ran too, after the DNS source.
        self.assertIn("Unable to query registry explorer", err)
        with self.assertRaises(OSError):
            netns.get("http://127.0.0.1:18030/metrics", timeout=2)


# Another row of the table, answered by the lab's DNS peer (tz61-dns-peer, built
# beside the binary) 600 ms after each query: every round then lasts about
# 0.6 s, six times the interval below.
SLOW = "10.61.3.53"
EXPLORER_FAILED = "Unable to query registry explorer"  # once per round: the fetch fails at every tick


class SlowPeer:
    def __init__(self):
        subprocess.run(["ip", "addr", "add", SLOW + "/32", "dev", "lo"], check=True)
        self.dir = tempfile.TemporaryDirectory()
        config = os.path.join(self.dir.name, "dns-peer.json")
        with open(config, "w", encoding="utf-8") as f:
            json.dump({"serial": 1700000000, "addresses": {SLOW: "slow"},
                       "log": os.path.join(self.dir.name, "queries.jsonl")}, f)
        program = os.path.join(os.path.dirname(os.path.abspath(netns.binary())), "tz61-dns-peer")
        self.proc = subprocess.Popen([program, config], stdout=subprocess.PIPE, text=True)
        # "listen ..." for its address, then "ready".
        if not any(line.strip() == "ready" for line in self.proc.stdout):
            raise AssertionError("the DNS peer did not start")

    def close(self):
        self.proc.kill()
        self.proc.wait()
        self.proc.stdout.close()
        self.dir.cleanup()


class StopWhileRoundsOutlastTheInterval(unittest.TestCase):
    def test_at_most_one_more_round_runs_after_the_one_under_way(self):
        # A tick always waits when a round ends. Once the stop is given, the round under way ends
        # and a fair coin picks, once, between the stop and one more round. Were it tossed again
        # after every further round, a run would have two or more of them with a chance of 1/4,
        # so all of 24 runs passing would be a chance of 1 in 1000.
        peer = SlowPeer()
        self.addCleanup(peer.close)
        services = []
        for i in range(24):
            service = netns.Service("-b", f"127.0.0.1:{18100 + i}", "-i", "100ms")
            self.addCleanup(service.close)
            services.append(service)
        for service in services:
            service.wait_for(EXPLORER_FAILED, timeout=20)  # rounds are under way
        for service in services:
            time.sleep(random.uniform(0, 0.1))  # at different points of their rounds
            service.interrupt()
        stopped = time.monotonic()
        for service in services:
            self.assertEqual(service.finish(timeout=30), 0)
            lines = service.stderr().splitlines()
            shutting = next(i for i, l in enumerate(lines) if "Server shutting down" in l)
            # The round under way (when the stop came before its commit fetch) and at most one more.
            rounds_after = sum(EXPLORER_FAILED in l for l in lines[shutting:])
            self.assertLessEqual(rounds_after, 2, f"{rounds_after} rounds began after the stop")
            self.assertIn("Shutdown complete, all done", lines[-1])
        self.assertLess(time.monotonic() - stopped, 10, "every stop took two rounds of 0.6 s at most")


if __name__ == "__main__":
    unittest.main(verbosity=2)
