#!/usr/bin/env python3
"""DNS peers that misbehave, against the whole service in the lab: floods of
datagrams with wrong ids (some costly to parse, faster than the service reads
them), answers longer than 512 bytes, noise after a header
with lying counts, datagrams shorter than a header, answers 4.5 s late (past
the probe's 4 s), silence,
and addresses with no listener at all (ICMP port unreachable). The other rows
answer at once; two rows answer only after a 1 s flood of wrong ids.

Figures, per behaviour: the warning lines (message and error text: each
failure must be logged with its case), and how long each probe took, from the
query's arrival at the peer (kernel receive time; for the rows without a
listener, the start of that probe round) to its warning line (arrival time on
the service's standard error). Every probe must end within 4 s of its send
(plus a small margin). Per tick: its duration (--Refresh 1s, so the next tick
begins as soon as one ends: the time between the first queries of two ticks),
which must stay within 3 x 4 s plus a margin.

With --chains four more rows flood with answers that cost about 0.1 ms each to
parse (flood_chains), faster than the service reads them.

Usage (root): bench/dns_faults.py [--binary build-load/tz61-stats] [--ticks 4] [--chains]
"""

import argparse
import collections
import os
import re
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

ROWS = len(sl.lab.load_rows())  # the table's size, from the table itself

PROBE_LIMIT = 4.0
PROBE_MARGIN = 0.05
TICK_LIMIT = 3 * PROBE_LIMIT
TICK_MARGIN = 0.25

# Behaviour of each row by its position in the table; the rest answer.
FAULTS = {
    "flood": [3, 20, 40, 41],
    "flood_then": [21, 42],
    "oversized": [2, 22, 43, 44],
    "noise": [5, 23, 45, 46],
    "short": [6, 24, 47, 48],
    "late": [8, 25, 49, 50],
    "silent": [26, 51],
    "unreachable": [33, 27, 52, 53],   # no listener
}
# With --chains, rows that flood with answers costly to parse (flood_chains).
CHAINS = [9, 28, 54, 55]
# What each failing behaviour must log: (message, pattern of the error text, quick or time-out).
EXPECTED = {
    "flood": ("Failed to query DNS server", r"^read udp .*: i/o timeout$", "timeout"),
    "flood_chains": ("Failed to query DNS server", r"^read udp .*: i/o timeout$", "timeout"),
    "late": ("Failed to query DNS server", r"^read udp .*: i/o timeout$", "timeout"),
    "silent": ("Failed to query DNS server", r"^read udp .*: i/o timeout$", "timeout"),
    "oversized": ("Failed to query DNS server", r"^dns: ", "quick"),
    "noise": ("Failed to query DNS server", r"^dns: ", "quick"),
    "short": ("Failed to query DNS server", r"^dns: short read$", "quick"),
    "unreachable": ("Failed to query DNS server", r"^read udp .*: connection refused$", "quick"),
}
QUICK_LIMIT = 0.1  # seconds for a probe that fails on the first datagram (or ICMP)


def stats(values, unit="s", scale=1.0):
    if not values:
        return "-"
    v = [x * scale for x in values]
    return f"{min(v):.3f} / {sl.percentile(v, 50):.3f} / {max(v):.3f} {unit}"


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--ticks", type=int, default=4, help="ticks to watch (about 12 s each)")
    parser.add_argument("--chains", action="store_true",
                        help="four more rows flooding with answers costly to parse (flood_chains)")
    args = parser.parse_args()
    if args.chains:
        FAULTS["flood_chains"] = CHAINS
    binary = sl.binary_path(args.binary)

    sl.enter()
    failures = []
    with sl.BenchLab(binary) as bench:
        rows = bench.rows
        behaviour = {row.addr: "answer" for row in rows}
        for name, indices in FAULTS.items():
            for i in indices:
                behaviour[rows[i].addr] = name
        peers = {row.host: behaviour[row.addr] for row in rows if behaviour[row.addr] != "unreachable"}
        commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
        bench.set_registry(sl.lab.explorer_commit(commit), sl.lab.master_commit(commit))
        bench.start_dns(peers, queries=True, round_gap=0.5)
        service = sl.Service(bench, binary, "1s")
        start = service.wait_line(r'msg="Starting data collection"', 10)
        if not start:
            sys.exit("no start line")
        # The ticks, as the first answering row sees them.
        marker = next(row.host for row in rows if behaviour[row.addr] == "answer")
        deadline = time.monotonic() + args.ticks * (TICK_LIMIT + 1) + 10
        while time.monotonic() < deadline:
            ticks = [e for e in bench.dns_queries() if e["addr"] == marker]
            if len(ticks) >= args.ticks + 1:  # the start of the tick after the last one watched
                break
            time.sleep(0.5)
        time.sleep(0.5)
        entries = bench.dns_queries()
        scrape = sl.http_get(service.port)[1].decode()
        # The stop waits for the round under way and, when a tick was waiting, at most one more:
        # two rounds of three probe time-outs each, with room to spare.
        status = service.stop(limit=45)
        log = service.log()

    queries = collections.defaultdict(list)  # host -> [kernel time]
    for e in entries:
        queries[e["addr"]].append(e["time"])
    # The wrong-id datagrams sent for each flooded probe (flood_then: all but its answer).
    floods = [e["datagrams"] - (e["behaviour"] == "flood_then") for e in entries
              if e["behaviour"] in ("flood", "flood_then", "flood_chains")]
    all_times = sorted(t for ts in queries.values() for t in ts)
    # Probe rounds: bursts of queries more than 0.5 s apart.
    round_starts = [t for i, t in enumerate(all_times) if i == 0 or t - all_times[i - 1] > 0.5]
    tick_starts = sorted(queries[marker])[:args.ticks + 1]

    warnings = collections.defaultdict(list)  # addr -> [(arrival, fields)]
    other = []
    for stamp, line in log:
        if "level=warning" not in line and "level=error" not in line:
            continue
        fields = sl.log_fields(line)
        addr = sl.server_addr(fields.get("server", ""))
        if addr is None:
            other.append(line)
        else:
            warnings[addr].append((stamp, fields))

    print(f"DNS faults: {os.path.basename(binary)}, --Refresh 1s, {args.ticks} ticks watched, "
          f"{os.cpu_count()} CPUs")
    print()
    print("| Behaviour | Rows | Warnings | Message, error | Probe time min / median / max |")
    print("|---|---:|---:|---|---|")
    by_behaviour = collections.defaultdict(list)
    for row in rows:
        by_behaviour[behaviour[row.addr]].append(row)
    for name in ["answer", "flood_then"] + [n for n in EXPECTED if n in FAULTS]:
        members = by_behaviour[name]
        durations, texts, count = [], collections.Counter(), 0
        for row in members:
            # The watched ticks' warnings: three per tick; the tick after them
            # has begun when the service is stopped.
            own = warnings.get(row.addr, [])
            if name in EXPECTED:
                own = own[:3 * args.ticks]
            count += len(own)
            sent = sorted(queries.get(row.host, []))
            for k, (t, f) in enumerate(own):
                error = re.sub(r"(\[[0-9a-f:]+\]|[0-9.]+):\d+", "ADDR", f.get("error", ""))
                texts[f"{f.get('msg')}: {error}"] += 1
                if name in EXPECTED:
                    msg, pattern, _ = EXPECTED[name]
                    if f.get("msg") != msg or not re.search(pattern, f.get("error", "")):
                        failures.append(f"{row.addr} ({name}): unexpected warning {f.get('msg')!r} "
                                        f"error={f.get('error')!r}")
                if row.host in queries and k < len(sent):
                    durations.append(t - sent[k])
                else:
                    begun = [s for s in round_starts if s <= t]
                    if begun:
                        durations.append(t - begun[-1])
        expected_count = 3 * args.ticks * len(members) if name in EXPECTED else 0
        if count != expected_count:
            failures.append(f"{name}: {count} warnings in {args.ticks} ticks, expected {expected_count}")
        if name in EXPECTED and durations:
            kind = EXPECTED[name][2]
            limit = PROBE_LIMIT + PROBE_MARGIN if kind == "timeout" else QUICK_LIMIT
            if max(durations) > limit:
                failures.append(f"{name}: a probe took {max(durations):.3f} s (limit {limit:g} s)")
            if kind == "timeout" and min(durations) < PROBE_LIMIT - 0.01:
                failures.append(f"{name}: a probe gave up after {min(durations):.3f} s, before 4 s")
        text = "; ".join(f"{n} x {t}" for t, n in texts.most_common()) or "none"
        print(f"| {name} | {len(members)} | {count} | {text[:160]} | {stats(durations)} |")

    print()
    if floods:
        print(f"wrong-id datagrams sent per flooded probe: min {min(floods)}, median "
              f"{sl.percentile(floods, 50)}, max {max(floods)} ({len(floods)} floods)")
    flood_then_rtt = []
    for row in by_behaviour["flood_then"]:
        m = re.search(r'^tz61_dns_rtt\{[^}]*addr="' + re.escape(row.addr) + r'"[^}]*\} (\S+)$', scrape, re.M)
        if m:
            flood_then_rtt.append(float(m.group(1)))
    print(f"rtt of the rows answering after a 1 s flood: {flood_then_rtt} ms")
    valid = {m.group(1): float(m.group(2)) for m in
             re.finditer(r'^tz61_dns_valid\{[^}]*addr="([^"]+)"[^}]*\} (\S+)$', scrape, re.M)}
    wrong = [a for a, v in valid.items() if v != (0.0 if behaviour[a] in ("answer", "flood_then") else 3.0)]
    print(f"tz61_dns_valid: {sum(1 for v in valid.values() if v == 0)} rows 0, "
          f"{sum(1 for v in valid.values() if v == 3)} rows 3, not as expected: {wrong or 'none'}")
    if wrong or len(valid) != ROWS:
        failures.append(f"tz61_dns_valid not as expected for {wrong}")

    durations = [b - a for a, b in zip(tick_starts, tick_starts[1:])]
    print()
    per_tick = []
    for a, b in zip(tick_starts, tick_starts[1:]):
        rounds = [s for s in round_starts if a <= s < b]
        per_tick.append(f"{b - a:.3f} s (rounds at +" + ", +".join(f"{s - a:.3f}" for s in rounds) + ")")
    print("tick durations: " + "; ".join(per_tick))
    if len(durations) < args.ticks:
        failures.append(f"only {len(durations)} whole ticks seen")
    if durations and max(durations) > TICK_LIMIT + TICK_MARGIN:
        failures.append(f"a tick took {max(durations):.3f} s (limit {TICK_LIMIT:g} s + {TICK_MARGIN} s)")
    print(f"tick duration min / median / max: {stats(durations)} (limit {TICK_LIMIT:g} s + {TICK_MARGIN} s)")
    first = tick_starts[0] - start[0] if tick_starts else float("nan")
    print(f"first tick {first:.3f} s after the start line")
    if other:
        print(f"other warnings: {len(other)}")
        for line in other[:3]:
            print("  " + line[:300])
        failures.append(f"{len(other)} warnings not about a probe")
    print(f"exit status after SIGINT: {status}")
    if status != 0:
        failures.append(f"exit status {status}")
    print()
    if failures:
        print("FINDINGS: " + "; ".join(failures[:20]))
        sys.exit(1)
    print("all targets met")


if __name__ == "__main__":
    main()
