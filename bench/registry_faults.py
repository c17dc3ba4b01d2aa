#!/usr/bin/env python3
"""Registry peers that misbehave, against the whole service in the lab: an
explorer (and then a master, behind a good explorer) that never answers,
drips one byte a second, redirects to itself without end, sends a 100 MiB
body, sends gzip that expands without bound, or sends a chunked body whose
framing never reaches its end of line (a chunk-size line, a chunk
extension, a trailer field, a trailer section). The DNS peers all answer, so
a tick's time is the commit fetch's. --Refresh 2s; each failure makes the
next tick fetch again, so the cases follow each other without a good answer
between them, and at the end both peers answer well again.

Figures, per case: the warning the service logs and how long after the
request's arrival at the peer (overall time-out: 20 s), what the peer managed
to send and how the connection ended, the service's VmRSS and anonymous
memory sampled every 100 ms during the case (the body limit is 16 MiB), and
the time from the warning to the first query of the next tick (the next tick
runs).

Usage (root): bench/registry_faults.py [--binary build-load/tz61-stats] [--framing-seconds S]

--framing-seconds bounds how long a peer sends framing without end (default
FAULT_LIMIT), for a binary that keeps every byte of it.
"""

import argparse
import os
import sys
import threading
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

OVERALL = 20.0
MARGIN = 0.5
# Bounded: the anonymous memory stays within four body limits (16 MiB each)
# over the idle one, and the repetitions of the large bodies add nothing.
RSS_BOUND_MIB = 64.0
PLATEAU_MIB = 1.0
COMMIT = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
INTERVAL = 2.0

FAULTS = ("hang", "drip", "redirect", "huge", "bomb", "chunk_line", "extension", "trailer", "trailers")
CHUNKED = "HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nTransfer-Encoding: chunked\r\n\r\n"
# The framings without end: what comes after the header, and what then comes again and again.
FRAMINGS = {
    "chunk_line": ("", "0"),
    "extension": ("1;", "a"),
    "trailer": ("2\r\n{}\r\n0\r\nX-Trailer: ", "a"),
    "trailers": ("2\r\n{}\r\n0\r\n", "X: a\r\n"),
}
FAULT_LIMIT = 120  # seconds after which a fault gives up by itself
# Each fault as a route of the lab's HTTP peer.
ROUTES = {
    "hang": {"hang": FAULT_LIMIT},                           # reads the request, sends nothing
    "drip": {"drip": {"length": 1000, "interval": 1.0}},     # Content-Length 1,000, a byte a second
    "redirect": {"redirects": "loop"},                       # 302 to the same path, every time
    "huge": {"pad": 100 << 20},                              # a 100 MiB body, as fast as it is read
    "bomb": {"bomb": FAULT_LIMIT},                           # gzip of zeros without end
}


def framing_routes(seconds):
    return {name: {"endless": {"hex": (CHUNKED + start).encode().hex(), "fill_hex": fill.encode().hex(),
                               "seconds": seconds}}
            for name, (start, fill) in FRAMINGS.items()}


ROUTES.update(framing_routes(FAULT_LIMIT))
MESSAGES = {
    "explorer": {**{f: "Unable read explorer response" for f in FRAMINGS},"hang": "Unable to query registry explorer", "drip": "Unable read explorer response",
                 "redirect": "Unable to query registry explorer", "huge": "Unable read explorer response",
                 "bomb": "Unable read explorer response"},
    "master": {**{f: "Unable read master response" for f in FRAMINGS}, "hang": "Unable to query registry master", "drip": "Unable read master response",
               "redirect": "Unable to query registry master", "huge": "Unable read master response",
               "bomb": "Unable read master response"},
}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--repeat", type=int, default=2, help="repetitions of the large-body cases")
    parser.add_argument("--framing-seconds", type=float, default=FAULT_LIMIT,
                        help="how long a peer sends framing without end")
    parser.add_argument("--only", help="comma-separated faults to run (default: all)")
    args = parser.parse_args()
    ROUTES.update(framing_routes(args.framing_seconds))
    faults = tuple(f for f in FAULTS if not args.only or f in args.only.split(","))
    binary = sl.binary_path(args.binary)

    sl.enter()
    failures = []
    results = []
    with sl.BenchLab(binary) as bench:
        good = {"explorer": sl.lab.explorer_commit(COMMIT), "master": sl.lab.master_commit(COMMIT)}

        def set_faults(explorer, master):
            """The peers' behaviours from now on ("good" or a fault), each
            route tagged with its behaviour's name in the peer's log."""
            bench.set_registry(*(dict(good[name] if what == "good" else ROUTES[what], tag=what)
                                 for name, what in (("explorer", explorer), ("master", master))))

        def peer_entries():
            return bench.http_log.all()

        cases = [("explorer", fault) for fault in faults] + [("master", fault) for fault in faults]
        # The large bodies again: a leak would add to the memory at every
        # repetition, a high-water mark would not.
        cases += [(name, fault) for _ in range(args.repeat) for name in ("explorer", "master")
                  for fault in ("huge", "bomb", "extension") if fault in faults]
        set_faults(*(cases[0][1], "good"))
        bench.start_dns(sl.all_answer(bench), queries=False, round_gap=0.5)

        service = sl.Service(bench, binary, f"{INTERVAL:g}s")
        if not service.wait_line(r'msg="Starting data collection"', 10):
            sys.exit("no start line")

        samples = []  # (time, VmRSS KiB, anonymous KiB)
        sampling = threading.Event()

        def sample():
            while not sampling.is_set() and service.alive():
                try:
                    s = service.stats()
                    samples.append((time.time(), s["rss_kib"], s["anon_kib"]))
                except OSError:
                    return
                time.sleep(0.1)

        sampler = threading.Thread(target=sample, daemon=True)
        sampler.start()

        def controls(k):
            """The peers' behaviours for case k (past the last: both good)."""
            if k >= len(cases):
                return "good", "good"
            name, what = cases[k]
            return (what, "good") if name == "explorer" else ("good", what)

        # A single-request fault switches the peers to the next case as soon as
        # its request has come (the peer reads the control once per request),
        # so that the tick owed after a 20 s case meets the next case, not the
        # same one again; a redirect chain reads it at every hop, so it
        # switches after its warning.
        switched = time.time()
        log_index = 0
        idle = None
        for n, (service_name, fault) in enumerate(cases):
            message = MESSAGES[service_name][fault]
            result = {"service": service_name, "fault": fault, "message": message}
            # The case's first request (the first of its redirect chain).
            deadline = time.monotonic() + OVERALL + INTERVAL + 30
            request = None
            while time.monotonic() < deadline and request is None:
                for e in peer_entries():
                    if (e["event"] == "request" and e["listener"] == service_name and e.get("tag") == fault
                            and e["time"] >= switched - 0.01):
                        request = e
                        break
                time.sleep(0.05)
            if request is None:
                failures.append(f"{service_name} {fault}: no request within the wait")
                results.append(result)
                break
            if fault != "redirect":
                set_faults(*controls(n + 1))
                next_switched = time.time()
            if idle is None:
                # After the first tick's DNS round (probe threads started), during its fetch.
                time.sleep(0.5)
                idle = service.stats()
            # Fetches run one after the other and each failure logs one
            # warning: the case's warning is the first one after the last
            # case's (a warning and the next request can come within a
            # millisecond of each other, too close for time stamps).
            warning = None
            while time.monotonic() < deadline and warning is None:
                lines = service.log()
                for i in range(log_index, len(lines)):
                    if "level=warning" in lines[i][1]:
                        warning = (lines[i][0], sl.log_fields(lines[i][1]))
                        log_index = i + 1
                        break
                time.sleep(0.05)
            if warning is None:
                failures.append(f"{service_name} {fault}: no warning within {OVERALL + 30:g} s")
                results.append(result)
                break
            if fault == "redirect":
                set_faults(*controls(n + 1))
                next_switched = time.time()
            result["took"] = warning[0] - request["time"]
            result["logged"] = warning[1].get("msg")
            result["error"] = warning[1].get("error", "")
            # The next tick: the first DNS round after the case's request (this
            # tick's own round came before its fetch).
            next_round = None
            while time.monotonic() < deadline + 10 and next_round is None:
                rounds = [e["time"] for e in bench.dns_log.all() if "round" in e and e["time"] > request["time"]]
                next_round = rounds[0] if rounds else None
                time.sleep(0.05)
            result["next_tick"] = next_round - warning[0] if next_round else None
            time.sleep(0.3)
            entries = peer_entries()
            chain = [e for e in entries if e["listener"] == service_name and e.get("tag") == fault
                     and request["time"] - 0.01 <= e["time"] <= warning[0] + 0.01]
            result["requests"] = sum(1 for e in chain if e["event"] == "request")
            ends = [e for e in entries if e["event"] == "end" and e["listener"] == service_name
                    and e.get("tag") == fault and e["time"] >= request["time"]]
            if ends:
                result["sent"] = ends[0]["sent"]
                result["how"] = ends[0]["how"]
                result["closed_after"] = ends[0]["time"] - request["time"]
            during = [s for s in samples if request["time"] - 0.2 <= s[0] <= warning[0] + 0.5]
            if during:
                result["rss_max"] = max(s[1] for s in during)
                result["anon_max"] = max(s[2] for s in during)
            results.append(result)
            switched = next_switched
            print(f"  {service_name} {fault}: {result.get('logged')} after {result['took']:.2f} s", flush=True)

        # Both good again (since the last case's request): the next fetch
        # succeeds and the gauges recover.
        set_faults("good", "good")
        recovered = True
        try:
            sl.wait_scrape(service, r'^tz61_dns_commit\{metric="update"\} 0$', OVERALL + 10)
            body = sl.wait_scrape(service, r'^tz61_dns_commit\{metric="invalid"\} 0$', 5)
        except RuntimeError:
            recovered = False
            body = ""
        sampling.set()
        sampler.join()
        end_stats = service.stats()
        status = service.stop(limit=OVERALL + 10)
        log = service.log()

    print()
    print(f"registry faults: {os.path.basename(binary)}, --Refresh {INTERVAL:g}s, overall time-out {OVERALL:g} s, "
          f"{os.cpu_count()} CPUs")
    print(f"during the first tick (probe threads started): {sl.format_stats(idle)}")
    print()
    print("| Peer | Fault | Warning | After | Requests | Peer sent, end | VmRSS max (anon.) | Next tick after |")
    print("|---|---|---|---:|---:|---|---:|---:|")
    for r in results:
        took = f"{r['took']:.2f} s" if "took" in r else "-"
        sent = f"{r.get('sent', '-')} B, {r.get('how', '-')}" if "how" in r else "-"
        rss = (f"{r['rss_max'] / 1024:.1f} MiB ({r['anon_max'] / 1024:.1f})" if "rss_max" in r else "-")
        nxt = f"{r['next_tick']:.3f} s" if r.get("next_tick") is not None else "-"
        print(f"| {r['service']} | {r['fault']} | {r.get('logged', '-')} | {took} | {r.get('requests', '-')} | "
              f"{sent} | {rss} | {nxt} |")
        if "took" not in r:
            continue
        if r["logged"] != r["message"]:
            failures.append(f"{r['service']} {r['fault']}: logged {r['logged']!r}, expected {r['message']!r}")
        if r["took"] > OVERALL + MARGIN:
            failures.append(f"{r['service']} {r['fault']}: warning after {r['took']:.2f} s (overall {OVERALL:g} s)")
        if r.get("next_tick") is None or r["next_tick"] > INTERVAL + 0.5:
            failures.append(f"{r['service']} {r['fault']}: next tick {r.get('next_tick')} s after the warning")
        if "anon_max" in r and (r["anon_max"] - idle["anon_kib"]) / 1024 > RSS_BOUND_MIB:
            failures.append(f"{r['service']} {r['fault']}: anonymous memory {r['anon_max'] / 1024:.1f} MiB")
    first_round = [r["anon_max"] for r in results[:2 * len(faults)] if "anon_max" in r]
    repeats = [r["anon_max"] for r in results[2 * len(faults):] if "anon_max" in r]
    if first_round and repeats:
        grown = (max(repeats) - max(first_round)) / 1024
        print(f"\nanonymous memory: idle {idle['anon_kib'] / 1024:.1f} MiB, highest in the first {2 * len(faults)} cases "
              f"{max(first_round) / 1024:.1f} MiB, in the {len(repeats)} repetitions {max(repeats) / 1024:.1f} MiB "
              f"({grown:+.2f} MiB)")
        if grown > PLATEAU_MIB:
            failures.append(f"anonymous memory grew by {grown:.2f} MiB over the repetitions")
    print()
    for r in results:
        if "error" in r:
            print(f"{r['service']} {r['fault']}: error=\"{r['error'][:200]}\"")
    print()
    print(f"after the faults: {sl.format_stats(end_stats)}")
    print(f"gauges recovered with both peers good (update 0, invalid 0): {recovered}")
    if not recovered:
        failures.append("the commit gauges did not recover")
    unexpected = [line for _, line in log if "level=error" in line or "level=fatal" in line]
    if unexpected:
        failures.append(f"{len(unexpected)} error lines")
    sl.conclude(status, failures)


if __name__ == "__main__":
    main()
