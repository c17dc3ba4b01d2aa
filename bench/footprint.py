#!/usr/bin/env python3
"""Footprint of the service beside the two reference programs of
../shared/bench, all measured in one run on the same machine.

Inside the lab's private network and mount namespaces (root needed): one NSD
answering the SOA question on all 64 table addresses, the registry stand-ins
agreeing on one commit, /etc/hosts naming the explorer.

1. Idle, A B A B A B, each a fresh process: the service (--Refresh 5s) after
   its first round (every row's soa series and the commit gauges are there),
   and the prometheus-cpp baseline serving the same metric shape, after its
   first scrape: VmRSS (its anonymous and file parts) and threads.
2. One round of 64 live servers: DNSMetrics::Collect on the built-in table
   (bench_dns_round's Table64) against soaprobe's one-thread floor, the two
   alternated; both print round times in ms.
3. Soak: --Refresh 200ms for --rounds rounds, with --load-seconds of wrk at 64
   connections on /metrics after the first quarter: VmRSS, open fds and
   threads along the way; CPU per round from utime+stime over the stretches
   without load.
4. Scale: bench_dns_round's Synthetic rounds of 64 and of 10,000 rows (a table
   made for the benchmark over loopback responders): round time and memory
   during the round above the level before it.

Prints every figure with its target (the idle VmRSS also as its ratio to the
baseline's) and ends with "all targets met" or a FINDINGS line (exit status 1).
--parts picks some of the four (idle,round,soak,scale); --smaps prints the
idle processes' resident memory by mapping.

  sudo bench/footprint.py --binary build-rel/tz61-stats --bench build-rel/bench/bench_dns_round
  sudo bench/footprint.py --binary build-rel/tz61-stats --parts idle --pairs 3 --smaps

The references are built into --work (default /tmp/tz61-footprint-refs) when
missing: the baseline needs prometheus-cpp-dev, soaprobe gcc.
"""

import argparse
import dataclasses
import json
import os
import re
import resource
import statistics
import subprocess
import sys
import time

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import service_lab as sl  # noqa: E402

lab = sl.lab

# The targets of the footprint.
IDLE_RSS_MIB = 6.0
IDLE_THREADS = 4
FLOOR_GAP_MS = 1.0
CPU_PER_ROUND_MS = 2.0
FLAT_MIB = 0.25            # change over the soak after the load that still counts as flat
SCALE_ROUND_MS = 100.0
SCALE_EXTRA_MIB = 16.0

BASELINE_PORT = 18200
COMMIT = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"


def status_of(pid):
    s = sl.process_stats(pid)
    return {"rss": s["rss_kib"] / 1024, "anon": s["anon_kib"] / 1024, "file": s["file_kib"] / 1024,
            "threads": s["threads"], "fds": s["fds"]}


def build_references(refs, work):
    """cppbase and soaprobe, built once into `work`."""
    os.makedirs(work, exist_ok=True)
    cppbase = os.path.join(work, "build-cppbase", "cppbase")
    if not os.access(cppbase, os.X_OK):
        subprocess.run(["cmake", "-S", os.path.join(refs, "prometheus-cpp-baseline"), "-B",
                        os.path.join(work, "build-cppbase")], check=True, stdout=subprocess.DEVNULL)
        subprocess.run(["cmake", "--build", os.path.join(work, "build-cppbase"), "-j4"], check=True,
                       stdout=subprocess.DEVNULL)
    soaprobe = os.path.join(work, "soaprobe")
    if not os.access(soaprobe, os.X_OK):
        subprocess.run(["gcc", "-O2", "-o", soaprobe, os.path.join(refs, "soa-floor", "soaprobe.c"), "-lpthread"],
                       check=True)
    return cppbase, soaprobe


def service_after_first_round(the_lab, binary, refresh, timeout=30):
    """The service once every row has answered and both commits were fetched."""
    service = sl.Service(the_lab, binary, refresh)
    deadline = time.monotonic() + timeout
    while time.monotonic() < deadline:
        if not service.alive():
            raise RuntimeError(f"the service ended with status {service.proc.returncode}")
        try:
            code, body, _ = sl.http_get(service.port)
        except OSError:
            code, body = 0, b""
        text = body.decode("utf-8", "replace")
        if (code == 200 and len(re.findall(r"^tz61_dns_soa\{", text, re.M)) == len(the_lab.rows)
                and re.search(r'^tz61_dns_commit\{metric="update"\} [0-9]', text, re.M)):
            return service
        time.sleep(0.2)
    raise RuntimeError(f"no complete first round within {timeout} s")


def smaps_parts(pid):
    """Resident KiB of each mapped file (by base name) and of the anonymous
    mappings together, from /proc/PID/smaps."""
    parts, name = {}, None
    with open(f"/proc/{pid}/smaps", encoding="utf-8") as f:
        for line in f:
            fields = line.split()
            if re.match(r"^[0-9a-f]+-[0-9a-f]+ ", line):
                path = fields[5] if len(fields) > 5 else ""
                name = os.path.basename(path) if path.startswith("/") else "anonymous" + (f" {path}" if path else "")
            elif fields[0] == "Rss:":
                parts[name] = parts.get(name, 0) + int(fields[1])
    return parts


def idle_pairs(the_lab, binary, cppbase, pairs, smaps=False):
    rows = []
    for i in range(pairs):
        service = service_after_first_round(the_lab, binary, "5s")
        time.sleep(1)  # between the first round and the second, 5 s after it
        ours = status_of(service.pid)
        if smaps:
            ours["smaps"] = smaps_parts(service.pid)
        status = service.stop()
        if status != 0:
            raise RuntimeError(f"the service ended with status {status}")

        proc = the_lab.spawn("cppbase", [cppbase, "serve", f"127.0.0.1:{BASELINE_PORT}", lab.SERVER_TABLE, "2"],
                             stdout=subprocess.DEVNULL, stderr=subprocess.DEVNULL)
        deadline = time.monotonic() + 10
        while True:
            try:
                code, body, _ = sl.http_get(BASELINE_PORT)
                if code == 200 and b"tz61_dns_soa" in body:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline:
                raise RuntimeError("the baseline does not serve")
            time.sleep(0.1)
        time.sleep(1)
        theirs = status_of(proc.pid)
        if smaps:
            theirs["smaps"] = smaps_parts(proc.pid)
        proc.terminate()
        proc.wait(5)
        rows.append((ours, theirs))
        print(f"  pair {i + 1}: service {ours['rss']:.2f} MiB ({ours['threads']} threads), "
              f"baseline {theirs['rss']:.2f} MiB ({theirs['threads']} threads)")
        for label, side in (("service", ours), ("baseline", theirs)) if smaps else ():
            print(f"    {label} resident KiB: " + ", ".join(
                f"{name} {kib}" for name, kib in sorted(side["smaps"].items(), key=lambda kv: -kv[1]) if kib))
    return rows


def round_against_floor(the_lab, bench, soaprobe, pairs):
    targets = "".join(f"{row.role}\t{row.addr}\n" for row in the_lab.rows)
    ours, floor = [], []
    for _ in range(pairs):
        out = subprocess.run([bench, "--benchmark_filter=^Table64", "--benchmark_format=json"],
                             check=True, capture_output=True, text=True,
                             env=dict(os.environ, TZ61_BENCH_TABLE="1")).stdout
        data = json.loads(out)["benchmarks"][0]
        ours.append((data["round_med_ms"], data["cpu_per_round_ms"], data["failed"]))
        before = resource.getrusage(resource.RUSAGE_CHILDREN)
        out = subprocess.run([soaprobe, "poll", "24", "tz61."], input=targets, check=True, capture_output=True,
                             text=True).stdout
        after = resource.getrusage(resource.RUSAGE_CHILDREN)
        result = json.loads(out.strip().splitlines()[-1])
        # Its whole CPU, start-up included, over its rounds.
        cpu = after.ru_utime + after.ru_stime - before.ru_utime - before.ru_stime
        result["cpu_per_round_ms"] = cpu * 1e3 / result["rounds"]
        floor.append(result)
    return ours, floor


def soak(the_lab, binary, rounds, load_seconds):
    interval = 0.2
    service = service_after_first_round(the_lab, binary, "200ms")
    start = time.monotonic()
    samples = []

    def sample(label):
        samples.append((label, round((time.monotonic() - start) / interval), status_of(service.pid)))

    def quiet(seconds):
        """CPU milliseconds per round over `seconds` without load."""
        cpu0, t0 = sl.cpu_seconds(service.pid), time.monotonic()
        time.sleep(seconds)
        return (sl.cpu_seconds(service.pid) - cpu0) * 1e3 / ((time.monotonic() - t0) / interval)

    quarter = rounds * interval / 4
    sample("after the first round")
    cpu = [quiet(quarter)]
    sample("before the load")
    wrk = subprocess.run(["wrk", "-t4", "-c64", f"-d{load_seconds}s", f"http://127.0.0.1:{service.port}/metrics"],
                         capture_output=True, text=True)
    rps = re.search(r"Requests/sec:\s+([\d.]+)", wrk.stdout)
    sample("after the load")
    left = rounds * interval - (time.monotonic() - start)
    cpu.append(quiet(max(left / 2, 1)))
    sample("on the way")
    cpu.append(quiet(max(rounds * interval - (time.monotonic() - start), 1)))
    sample(f"after {rounds} rounds")
    status = service.stop()
    return samples, cpu, float(rps.group(1)) if rps else 0.0, status, service.log()


def scale(bench):
    out = subprocess.run([bench, "--benchmark_filter=^Synthetic/(64|10000)/0/", "--benchmark_format=json"],
                         check=True, capture_output=True, text=True).stdout
    return {b["name"]: b for b in json.loads(out)["benchmarks"]}


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary")
    parser.add_argument("--bench", help="bench_dns_round of the same build")
    parser.add_argument("--refs", default=os.path.join(sl.SOURCE_DIR, "..", "shared", "bench"))
    parser.add_argument("--work", default="/tmp/tz61-footprint-refs")
    parser.add_argument("--pairs", type=int, default=3)
    parser.add_argument("--rounds", type=int, default=1000)
    parser.add_argument("--load-seconds", type=int, default=30)
    parser.add_argument("--parts", default="idle,round,soak,scale",
                        help="which of the four measurements to make (comma-separated)")
    parser.add_argument("--smaps", action="store_true", help="print each idle process's resident memory by mapping")
    args = parser.parse_args()
    parts = set(args.parts.split(","))
    binary = sl.binary_path(args.binary)
    bench = os.path.abspath(args.bench or os.path.join(os.path.dirname(binary), "bench", "bench_dns_round"))
    if parts & {"round", "scale"} and not os.access(bench, os.X_OK):
        sys.exit(f"no benchmark at {bench}: build with -DTZ61_BUILD_BENCH=ON")
    cppbase, soaprobe = build_references(os.path.abspath(args.refs), args.work)

    sl.enter()
    failures = []
    status, log = 0, ""
    idle = ours = floor = samples = cpu = sc = None
    rows = [dataclasses.replace(row, peer="newest") for row in lab.load_rows()]
    if parts & {"idle", "round", "soak"}:
        with lab.Lab(rows, binary=binary) as the_lab:
            the_lab.set_registry(lab.explorer_commit(COMMIT), lab.master_commit(COMMIT))
            print(f"footprint: {os.path.basename(binary)}, NSD on all {len(rows)} table addresses, "
                  f"{os.cpu_count()} CPUs, load average {os.getloadavg()[0]:.1f}")
            if "idle" in parts:
                print("\n1. Idle after the first round, A B A B A B:")
                idle = idle_pairs(the_lab, binary, cppbase, args.pairs, args.smaps)
            if "round" in parts:
                print("\n2. A round of 64 live servers against the one-thread floor:")
                ours, floor = round_against_floor(the_lab, bench, soaprobe, args.pairs)
                for (med, round_cpu, failed), f in zip(ours, floor):
                    print(f"  service: round median {med:.2f} ms, CPU {round_cpu:.2f} ms, {failed:.0f} failed; floor: "
                          f"round median {f['round_ms_p50']:.2f} ms, CPU {f['cpu_per_round_ms']:.2f} ms, "
                          f"{f['failed']} failed")
            if "soak" in parts:
                print(f"\n3. Soak: {args.rounds} rounds at 0.2 s, {args.load_seconds} s of wrk -c64 on /metrics:")
                samples, cpu, rps, status, log = soak(the_lab, binary, args.rounds, args.load_seconds)
                for label, n, s in samples:
                    print(f"  {label} (round {n}): VmRSS {s['rss']:.2f} MiB (anonymous {s['anon']:.2f}), "
                          f"fds {s['fds']}, threads {s['threads']}")
                print("  CPU per round over the stretches without load: " + ", ".join(f"{c:.2f} ms" for c in cpu))
    if "scale" in parts:
        print("\n4. Scale (loopback responders):")
        sc = scale(bench)
        for name, b in sorted(sc.items()):
            print(f"  {name}: round {b['round_med_ms']:.2f} ms, CPU {b['cpu_per_round_ms']:.2f} ms, "
                  f"memory {b['peak_rss_MiB']:.1f} MiB (of it the round itself {b['round_rss_MiB']:.1f}), "
                  f"{b['failed']:.0f} failed")

    med = lambda values: statistics.median(values)  # noqa: E731
    print()
    print("| Figure | tz61-stats | Reference, same run | Target |")
    print("|---|---:|---:|---|")
    if idle:
        ours_rss = med([o["rss"] for o, _ in idle])
        base_rss = med([b["rss"] for _, b in idle])
        ours_threads = max(o["threads"] for o, _ in idle)
        print(f"| Idle VmRSS after the first round, median of {args.pairs} "
              f"({min(o['rss'] for o, _ in idle):.2f}–{max(o['rss'] for o, _ in idle):.2f}) | {ours_rss:.2f} MiB "
              f"(anon {med([o['anon'] for o, _ in idle]):.2f}, files {med([o['file'] for o, _ in idle]):.2f}) | "
              f"{base_rss:.2f} MiB prometheus-cpp (anon {med([b['anon'] for _, b in idle]):.2f}); "
              f"ratio {ours_rss / base_rss:.3f} | ≤ the baseline's, ≤ {IDLE_RSS_MIB:g} MiB |")
        print(f"| Threads at idle | {ours_threads} | {max(b['threads'] for _, b in idle)} | ≤ {IDLE_THREADS} |")
        if ours_rss > IDLE_RSS_MIB:
            failures.append(f"idle VmRSS {ours_rss:.2f} MiB")
        if ours_rss > base_rss:
            failures.append(f"idle VmRSS {ours_rss:.2f} MiB above the baseline's {base_rss:.2f} MiB")
        if ours_threads > IDLE_THREADS:
            failures.append(f"{ours_threads} threads at idle")
    if ours:
        floor_med = med([f["round_ms_p50"] for f in floor])
        round_med = med([o[0] for o in ours])
        print(f"| Round of 64 live servers, median | {round_med:.2f} ms | {floor_med:.2f} ms one-thread floor | "
              f"≤ floor + {FLOOR_GAP_MS:g} ms |")
        cpu_round = med([o[1] for o in ours])
        floor_cpu = med([f["cpu_per_round_ms"] for f in floor])
        soak_cpu = f" / {med(cpu):.2f}" if cpu else ""
        print(f"| CPU per round (in-process{' / service in the soak' if cpu else ''}) | {cpu_round:.2f}{soak_cpu} ms | "
              f"{floor_cpu:.2f} ms one-thread floor | ≤ {CPU_PER_ROUND_MS:g} ms |")
        if not round_med <= floor_med + FLOOR_GAP_MS:
            failures.append(f"round {round_med:.2f} ms against the floor's {floor_med:.2f} ms")
        if cpu_round > CPU_PER_ROUND_MS or (cpu and med(cpu) > CPU_PER_ROUND_MS):
            failures.append(f"CPU per round {cpu_round:.2f}{soak_cpu} ms")
        if any(o[2] for o in ours):
            failures.append("failed probes in the round benchmark")
    if sc is not None:
        s64 = sc.get("Synthetic/64/0/iterations:5/manual_time")
        s10k = sc.get("Synthetic/10000/0/iterations:5/manual_time")
        if s64 and s10k:
            print(f"| Round of 10,000 synthetic rows, median | {s10k['round_med_ms']:.1f} ms | "
                  f"64 rows: {s64['round_med_ms']:.2f} ms | < {SCALE_ROUND_MS:g} ms |")
            extra = s10k["peak_rss_MiB"] - s64["peak_rss_MiB"]
            print(f"| Memory of 10,000 rows over 64 (the round's own) | {extra:+.1f} MiB "
                  f"({s10k['round_rss_MiB'] - s64['round_rss_MiB']:+.1f} MiB) | | ≤ {SCALE_EXTRA_MIB:g} MiB |")
            if s10k["round_med_ms"] >= SCALE_ROUND_MS:
                failures.append(f"10,000-row round {s10k['round_med_ms']:.1f} ms")
            if extra > SCALE_EXTRA_MIB:
                failures.append(f"10,000-row round memory {extra:.1f} MiB")
            if s10k["failed"] or s64["failed"]:
                failures.append("failed probes in the scale benchmark")
        else:
            failures.append("the scale benchmark gave no figures")
    if samples:
        print()
        print("| Soak | Round | VmRSS MiB | Anonymous MiB | Open fds | Threads |")
        print("|---|---:|---:|---:|---:|---:|")
        for label, n, s in samples:
            print(f"| {label} | {n} | {s['rss']:.2f} | {s['anon']:.2f} | {s['fds']} | {s['threads']} |")
        print(f"wrk -c64 during the soak: {rps:.0f} requests/s")
        # Right after the load wrk's connections may still be open; from the next
        # sample on the level must stay.
        settled, end = samples[3][2], samples[-1][2]
        if abs(end["rss"] - settled["rss"]) > FLAT_MIB or end["threads"] != settled["threads"]:
            failures.append(f"VmRSS from after the load to the end {end['rss'] - settled['rss']:+.2f} MiB")
        sl.check_warnings(log, failures)
    sl.conclude(status, failures)

if __name__ == "__main__":
    main()
