#!/usr/bin/env python3
"""The real binary beside a DNS server that floods its probe, in the lab.

One row of the table is the DNS peer's "flood_chains": wrong-id answers for
4.5 s, faster than the service can read them, every other one costly to parse
(names through 127 compression pointers). The 63 other rows answer 50 ms after
each query ("soon"). The flooded probe must cost its own time only:

- every other row answers its first query of the tick: one query each in the
  first tick, no warning, tz61_dns_valid 0;
- the flooded row fails with the read time-out at each of its three tries,
  each 4 s after its send: the peer receives its next query (and, after the
  last try, the service writes the warning) 4 s after the one before.
"""

import dataclasses
import os
import re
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

REFRESH = 3        # seconds; the first tick comes one interval after the start
TIMEOUT = 4.0      # the probe's receive time-out
MARGIN = 0.25      # for a loaded machine: the time-out is never early
PORT = 18031


class StampedService(netns.Service):
    """The service with each line of its standard error stamped on arrival."""

    def __init__(self, *args):
        self.stamped = []
        super().__init__(*args)

    def _read(self):
        for line in self.proc.stderr:
            with self._lock:
                self.lines.append(line)
                self.stamped.append((time.time(), line))


class FloodedRow(unittest.TestCase):
    def test_a_flood_costs_only_its_own_probe(self):
        rows = [dataclasses.replace(row, peer="responder") for row in lab.load_rows()]
        flooded = next(row for row in rows if row.role not in ("master", "recursive"))
        with lab.Lab(rows, binary=netns.binary()) as the_lab:
            the_lab.start_dns({row.host: "flood_chains" if row is flooded else "soon" for row in rows})
            service = StampedService("--Refresh", f"{REFRESH}s", "--BindAddress", f"127.0.0.1:{PORT}")
            self.addCleanup(service.close)
            service.wait_for("Starting data collection")

            # The flooded row's three warnings end the first tick.
            warning = re.compile(r'msg="Failed to query DNS server".*server="&\{[^}]* ' + re.escape(flooded.addr) + " ")
            deadline = time.monotonic() + REFRESH + 3 * (TIMEOUT + MARGIN) + 10
            while time.monotonic() < deadline:
                with service._lock:
                    warnings = [(t, line) for t, line in service.stamped if warning.search(line)]
                if len(warnings) >= 3:
                    break
                time.sleep(0.05)
            self.assertEqual(len(warnings), 3, service.stderr()[-3000:])
            # The gauges of the first tick, set when it ends.
            deadline = time.monotonic() + 5
            while True:
                _, _, body = netns.get(f"http://127.0.0.1:{PORT}/metrics")
                valid = {labels["addr"]: value for name, labels, value in lab.parse_exposition(body.decode())
                         if name == "tz61_dns_valid"}
                if len(valid) == len(rows) or time.monotonic() > deadline:
                    break
                time.sleep(0.05)
            first_tick_end = warnings[-1][0]
            queries = [e for e in the_lab.dns_queries() if e["time"] <= first_tick_end]
            stderr = service.stderr()

        # No other row warned, each was asked once and answered.
        other_warnings = [line for line in stderr.splitlines()
                          if ("level=warning" in line or "level=error" in line) and not warning.search(line)]
        self.assertEqual(other_warnings, [])
        asked = {}
        for e in queries:
            asked.setdefault(e["addr"], []).append(e["time"])
        for row in rows:
            if row is flooded:
                continue
            self.assertEqual(len(asked.get(row.host, [])), 1, f"{row.addr} asked again: it had no answer")
            self.assertEqual(valid.get(row.addr), 0.0, row.addr)
        self.assertEqual(valid.get(flooded.addr), 3.0)

        # The flooded row: three tries, each ended by the read time-out 4 s after its send.
        sent = sorted(asked[flooded.host])
        self.assertEqual(len(sent), 3)
        ends = sent[1:] + [warnings[-1][0]]
        print(f"flooded row's tries, send to time-out: {', '.join(f'{b - a:.3f} s' for a, b in zip(sent, ends))}",
              file=sys.stderr)
        for start, end in zip(sent, ends):
            self.assertGreaterEqual(end - start, TIMEOUT - 0.01)
            self.assertLess(end - start, TIMEOUT + MARGIN)
        for _, line in warnings:
            self.assertRegex(line, r'error="read udp [^"]*: i/o timeout"')


if __name__ == "__main__":
    unittest.main()
