#!/usr/bin/env python3
"""The real binary against a system resolver that never answers, in the lab.

The explorer's name is in no hosts file, and the only name server, on the
namespace's loopback, reads every query and keeps silent; the resolver's own
time-outs (30 s, two tries) lie far beyond the request's bound of 20 s. Every
row of the table is answered by the DNS peer, whose log shows when each round
begins.

- The explorer fetch of the first tick fails at its 20 s bound with the
  request warning, the lookup named in the error.
- The next round starts at once after it (its tick waited meanwhile), not
  when the resolver gives up.
- An interrupt during the next fetch's hanging lookup ends the service with
  status 0 once that round is over, or the one more round that the loop
  may run when a tick is due too (collectMetrics): each fetch held for its
  20 s, not for the resolver's own time-outs.
"""

import dataclasses
import os
import socket
import subprocess
import sys
import threading
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "lab"))

import lab  # noqa: E402

lab.enter()

import netns  # noqa: E402

REFRESH = 5    # seconds
BOUND = 20     # the request's overall time-out
SLACK = 3      # for a loaded machine


class SilentNameServer:
    """UDP port 53 of the namespace's 127.0.0.1: reads queries, answers none."""

    def __init__(self):
        self.sock = socket.socket(socket.AF_INET, socket.SOCK_DGRAM)
        self.sock.bind(("127.0.0.1", 53))
        self.queries = 0
        self.thread = threading.Thread(target=self._read, daemon=True)
        self.thread.start()

    def _read(self):
        while True:
            try:
                self.sock.recv(512)
            except OSError:
                return
            self.queries += 1

    def close(self):
        self.sock.close()


class ResolverThatNeverAnswers(unittest.TestCase):
    def test_fetch_fails_at_its_bound_and_holds_neither_the_next_round_nor_the_stop(self):
        rows = [dataclasses.replace(row, peer="flaky") for row in lab.load_rows()]
        with lab.Lab(rows, binary=netns.binary()) as the_lab:
            # The lab's hosts file names the explorer: not here. It is bound
            # over /etc/hosts, so a rewrite shows through.
            with open(the_lab.path("hosts"), "w", encoding="utf-8") as f:
                f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
            resolv = the_lab.path("resolv.conf")
            with open(resolv, "w", encoding="utf-8") as f:
                f.write("nameserver 127.0.0.1\noptions timeout:30 attempts:2\n")
            subprocess.run(["mount", "--bind", resolv, "/etc/resolv.conf"], check=True)
            self.addCleanup(subprocess.run, ["umount", "/etc/resolv.conf"], check=False)
            names = SilentNameServer()
            self.addCleanup(names.close)

            service = netns.Service("--Refresh", f"{REFRESH}s", "--BindAddress", "127.0.0.1:18021")
            self.addCleanup(service.close)
            service.wait_for("Starting data collection")

            warning = 'level=warning msg="Unable to query registry explorer"'
            service.wait_for(warning, timeout=REFRESH + BOUND + SLACK + 5)
            line = next(line for line in service.stderr().splitlines() if warning in line)
            self.assertIn("lookup explorer.registry.tz61: timed out after 20s", line)
            self.assertGreater(names.queries, 0, "the lookup asked the name server")

            # The tick that waited during the fetch runs at once after it.
            # The rounds are read off the DNS peer's log, in its own times
            # (when each round's first query arrived), never against a later
            # reading of the clock: the first round, then the fetch held for
            # its bound with no round beside it, then the next round.
            deadline = time.monotonic() + BOUND + SLACK
            rounds = []
            while len(rounds) < 2 and time.monotonic() < deadline:
                time.sleep(0.05)
                rounds = [e["time"] for e in the_lab.dns_log.all() if "round" in e]
            self.assertEqual(len(rounds), 2, "the next round did not follow the failed fetch")
            self.assertGreaterEqual(rounds[1] - rounds[0], BOUND - 0.5, "a round ran during the fetch")
            self.assertLess(rounds[1] - rounds[0], BOUND + SLACK, "the next round waited beyond the fetch")

            # Its fetch hangs in the lookup again. The stop waits for that
            # round and at most one more, each fetch held for its bound.
            time.sleep(1)
            interrupted = time.monotonic()
            service.interrupt()
            self.assertEqual(service.finish(timeout=2 * BOUND + SLACK + 10), 0)
            took = time.monotonic() - interrupted
            err = service.stderr()
            fetches = err.count(warning)
            self.assertIn(fetches, (2, 3))
            self.assertLess(took, (fetches - 1) * BOUND + SLACK)
            self.assertIn("Shutdown complete, all done", err)


if __name__ == "__main__":
    unittest.main()
