#!/usr/bin/env python3
"""Demo: the service in the lab (see lab.py), as root.

Brings the lab up in a private network namespace, runs the service in it with
a short refresh interval, waits for the first round of collection and prints a
summary line (how many servers are current, lagging, failing), the 64 servers
as /metrics shows them, sorted and coloured by validity, and the commit
gauges; then stops everything it started.

  --mismatch      the explorer and the master disagree; waits for the second
                  round, where the mismatch timer has grown by one interval
  --change        after the first round the zone gets a new serial on its
                  primary (the NSD of the newest serial); follows it round by
                  round to the servers (NSD secondaries by NOTIFY and IXFR or
                  at their refresh timer, the responders after delays of their
                  own), then prints the table again with the time each server
                  took (tz61_dns_propagation_seconds)
  --ui MINUTES    keeps the lab up that long (Ctrl-C ends it sooner) with a
                  real Prometheus that scrapes the service and loads the
                  shipped rules, and publishes its pages on the host's
                  127.0.0.1:--ui-port (default 9090): the shipped console
                  page /consoles/tz61-stats.html, /classic/alerts, the
                  runbook /consoles/tz61-runbook.html, /classic/graph. The publication is a forwarder on the
                  host's loopback that passes each connection through a Unix
                  socket to a forwarder inside the namespace (socat).
  --vantage       with --ui: that Prometheus is the central one of three
                  vantage points of the lab (tests/lab/vantage.py: a, b and c,
                  each an exporter and a Prometheus behind a link of 2, 30 and
                  120 ms, writing to it by remote write), instead of scraping
                  the demo's service; b's link drops the packets to three
                  servers that a and c reach, and the servers that answer the
                  third try answer every query

Usage: demo.py [--binary build/tz61-stats] [--refresh SECONDS (15)] [--mismatch] [--change]
               [--ui MINUTES [--ui-port PORT] [--vantage]] [--color auto|always|never]
"""

import argparse
import dataclasses
import os
import shutil
import signal
import subprocess
import sys
import tempfile
import time
import urllib.request

sys.path.insert(0, os.path.dirname(os.path.abspath(__file__)))

import lab  # noqa: E402

PORT = 8001
PROMETHEUS_PORT = 9090
ROWS = len(lab.load_rows())  # the table's size, from the table itself
MEANING = {0: "newest master serial", 1: "serial of a master", 2: "serial no master has",
           3: "no answer / too old / ahead"}
COLOUR = {0: "32", 1: "33", 2: "35", 3: "31"}  # green, yellow, magenta, red
PEER = {"newest": "NSD, newest serial", "lagging": "NSD, lagging master's serial",
        "stray": "NSD, serial of no master", "old": "NSD, serial 26 h old", "future": "NSD, serial a day ahead",
        "silent": "responder, silent", "third": "responder, answers 3rd try", "slow": "responder, 600 ms",
        "cname": "responder, CNAME", "double": "responder, two records", "flaky": "responder, answers",
        "secondary": "NSD secondary, NOTIFY and IXFR", "refresh": f"NSD secondary, refresh every {lab.REFRESH} s",
        "delayed": "responder, takes changes late"}
ROLE_ORDER = {"master": 0, "recursive": 1, "delegation": 2}
VANTAGE_POINTS = {"a": 2, "b": 30, "c": 120}  # name: the link's round-trip delay in ms
VANTAGE_CUT = 3                                # servers b's link stops reaching
# Rows of the newest serial that take the zone from its primary in the demo: NSD secondaries, and
# responders that take each change up that many seconds after it. The lab's responders that answer
# with the newest serial (third-query, slow, flaky) take it up a few seconds after it.
SECONDARIES = {"a0.recursive-servers.tz61": "secondary", "dune.recursive-servers.tz61": "refresh"}
LATE = {"zrh1": 20, "waw1": 35, "prg1": 50, "sto1": 65, "den1": 80}
RESPONDERS_LATE = {"third": 5, "slow": 8, "flaky": 11}


def scrape():
    with urllib.request.urlopen(f"http://127.0.0.1:{PORT}/metrics", timeout=5) as response:
        return lab.parse_exposition(response.read().decode())


def by_addr(samples, name):
    return {labels["addr"]: value for n, labels, value in samples if n == name}


def commits(samples):
    return {labels.get("metric"): value for n, labels, value in samples if n == "tz61_dns_commit"}


def wait_round(proc, limit, ready):
    """Scrapes until ready(samples) holds; the commit gauges, which the second source sets after
    the DNS source, mark the end of a round."""
    deadline = time.monotonic() + limit
    samples = []
    while time.monotonic() < deadline:
        if proc.poll() is not None:
            sys.exit(f"the service ended with status {proc.returncode}")
        try:
            samples = scrape()
        except OSError:
            samples = []
        if ready(samples):
            time.sleep(0.3)  # a scrape may have met the gauges half set
            return scrape()
        time.sleep(0.2)
    if [n for n, _, _ in samples].count("tz61_dns_valid") == ROWS:
        print("(no tz61_dns_commit series: this binary has no commit source)")
        return samples
    sys.exit(f"no complete round of collection within {limit} s")


def first_round(samples):
    names = [n for n, _, _ in samples]
    return names.count("tz61_dns_valid") == ROWS and names.count("tz61_dns_commit") == 2


def age(seconds):
    """A serial's age as 26h0m, 10m0s, 45s."""
    seconds = int(seconds)
    if seconds >= 3600:
        return f"{seconds // 3600}h{seconds % 3600 // 60}m"
    if seconds >= 60:
        return f"{seconds // 60}m{seconds % 60}s"
    return f"{seconds}s"


def age_cell(code, soa, stime, now):
    """The serial age column: the age, or why there is none. The service sets no stime for a
    serial ahead of the clock, and no series at all for a server that has never given a usable
    answer (silent, or a CNAME, two records, REFUSED)."""
    if code == 3 and soa is not None and soa > now:
        return "ahead of clock"
    if stime is not None:
        return age(stime)
    return "no usable answer" if soa is None else "-"


def summary(samples):
    codes = list(by_addr(samples, "tz61_dns_valid").values())
    current = codes.count(0)
    lagging = codes.count(1) + codes.count(2)
    failing = codes.count(3)
    return (f"{len(codes)} servers: {current} current (0), {lagging} lagging (1 or 2), "
            f"{failing} failing (3: no answer, a serial 25 h old or more, or one ahead of the clock)")


def demo_rows():
    """The lab's table with the demo's secondaries and late responders."""
    rows = []
    for row in lab.load_rows():
        if row.peer == "newest" and row.name in SECONDARIES:
            row = dataclasses.replace(row, peer=SECONDARIES[row.name])
        elif row.peer == "newest" and row.name in LATE:
            row = dataclasses.replace(row, peer="delayed")
        rows.append(row)
    return rows


def show(bench, samples, colour, took=False):
    soa, rtt, valid, stime = (by_addr(samples, f"tz61_dns_{n}") for n in ("soa", "rtt", "valid", "stime"))
    propagation = by_addr(samples, "tz61_dns_propagation_seconds")
    print(summary(samples))
    print()
    columns = ("valid", "role", "owner", "name", "addr", "serial", "serial age", "RTT ms") + (
        ("took",) if took else ()) + ("lab peer",)
    rows = []
    now = time.time()
    for row in bench.rows:
        code = valid.get(row.addr)
        rows.append((3 if code is None else int(code), row, (
            "-" if code is None else f"{code:.0f} {MEANING[int(code)]}",
            row.role, row.owner, row.name, row.addr,
            "-" if row.addr not in soa else f"{soa[row.addr]:.0f}",
            age_cell(code, soa.get(row.addr), stime.get(row.addr), now),
            "-" if row.addr not in rtt else f"{rtt[row.addr]:.0f}",
            *((age(propagation[row.addr]) if row.addr in propagation else "-",) if took else ()),
            PEER.get(row.peer, row.peer))))
    rows.sort(key=lambda r: (r[0], ROLE_ORDER.get(r[1].role, 3), r[1].owner, r[1].name, r[1].ip))
    table = [cells for _, _, cells in rows]
    widths = [max(len(line[i]) for line in table + [columns]) for i in range(len(columns))]

    def line(cells):
        return "  ".join(cell.ljust(width) for cell, width in zip(cells, widths)).rstrip()

    print(line(columns))
    print(line(tuple("-" * w for w in widths)))
    for code, _, cells in rows:
        text = line(cells)
        print(f"\033[{COLOUR[code]}m{text}\033[0m" if colour else text)
    print()
    show_commits(samples)


def show_commits(samples):
    commit = commits(samples)
    for metric in ("update", "invalid"):
        if metric in commit:
            print(f'tz61_dns_commit{{metric="{metric}"}} {commit[metric]:g}')


def completion(samples):
    return next((value for name, _, value in samples if name == "tz61_collection_last_completion_timestamp_seconds"), 0)


def follow_change(bench, proc, args):
    """Publishes a new serial and prints, round by round, which servers took it up and how long
    after the serial's time the service first saw them with it; returns the last round's samples."""
    late = {row: LATE[row.name] for row in bench.rows_of("delayed")}
    late.update({row: RESPONDERS_LATE[row.peer] for row in bench.rows_of(*RESPONDERS_LATE)})
    expected = {row.addr for row in bench.rows_of("newest", *lab.SECONDARY_PEERS)} | {row.addr for row in late}
    samples = scrape()
    old = by_addr(samples, "tz61_dns_soa")
    serial, _ = bench.publish(late)
    print(f"\nchange: serial {serial} (its time: {time.strftime('%H:%M:%S', time.localtime(serial))}) on the "
          f"primary, the NSD of the newest serial; {len(expected)} servers serve that zone", flush=True)
    done = completion(samples)
    deadline = time.monotonic() + max(LATE.values()) + lab.REFRESH + 4 * args.refresh + 40
    seen = set()
    while seen != expected:
        samples = wait_round(proc, max(1, deadline - time.monotonic()),
                             lambda s: first_round(s) and completion(s) > done)
        done = completion(samples)
        soa = by_addr(samples, "tz61_dns_soa")
        took = by_addr(samples, "tz61_dns_propagation_seconds")
        new = sorted((row for row in bench.rows if row.addr in expected - seen and soa.get(row.addr) == serial),
                     key=lambda row: (took.get(row.addr, 0), row.name))
        seen |= {row.addr for row in new}
        names = ", ".join(f"{row.name} {age(took[row.addr])}" for row in new if row.addr in took)
        print(f"  round at {done - serial:4.0f} s: {len(seen):2} of {len(expected)} on it"
              + (f" (+{len(new)}: {shorten(names)})" if new else ""), flush=True)
        if time.monotonic() > deadline:
            print("  (not every server took it up in time)")
            break
    if seen == expected:
        print(f"all {len(expected)} servers of the zone moved from {min(old[a] for a in expected):.0f} to {serial}")
    return samples


def shorten(text, limit=96):
    return text if len(text) <= limit else text[:limit - 3].rsplit(", ", 1)[0] + ", ..."


def log_summary(path):
    counts = {}
    with open(path, encoding="utf-8", errors="replace") as f:
        for line in f:
            start = line.find(' msg="')
            if start >= 0:
                msg = line[start + 6:line.find('"', start + 6)]
                counts[msg] = counts.get(msg, 0) + 1
    print("\nlog lines of the service:")
    for msg, count in counts.items():
        print(f"  {count:3} x {msg}")


def publish_on_host(port):
    """Before the namespace: a forwarder on the host's 127.0.0.1:port to a Unix socket that the
    namespace's side will listen on. Its pid and the socket go to the re-run in the namespace."""
    if os.environ.get("TZ61_LAB_NS") == "1" or os.environ.get("TZ61_DEMO_SOCK"):
        return
    if not shutil.which("socat"):
        sys.exit("demo: --ui needs socat (scripts/deps.sh installs it)")
    work = tempfile.mkdtemp(prefix="tz61-demo.")
    sock = os.path.join(work, "prometheus.sock")
    # It ends with the demo's process, also when that is killed without its clean-up.
    with open(os.path.join(work, "forwarder.err"), "w+", encoding="utf-8") as err:
        proc = subprocess.Popen(["socat", f"TCP-LISTEN:{port},bind=127.0.0.1,reuseaddr,fork",
                                 f"UNIX-CONNECT:{sock}"],
                                stdin=subprocess.DEVNULL, stderr=err, preexec_fn=lab.die_with_parent)
        # The forwarder has the port once ss shows its listener; if it ends first, the bind failed
        # (another program holds the port) and the URLs would reach that program.
        deadline = time.monotonic() + 5
        while not listening(port, proc.pid):
            if proc.poll() is not None or time.monotonic() > deadline:
                if proc.poll() is None:
                    proc.kill()
                proc.wait()
                err.seek(0)
                reason = (err.read().strip().splitlines() or ["the forwarder did not listen"])[-1]
                shutil.rmtree(work, ignore_errors=True)
                holder = listening(port)
                sys.exit(f"demo: cannot publish on the host's 127.0.0.1:{port}: {reason}"
                         + (f"\ndemo: held by {holder}" if holder else "")
                         + "\ndemo: choose another port with --ui-port PORT")
            time.sleep(0.1)
    os.environ["TZ61_DEMO_SOCK"] = sock
    os.environ["TZ61_DEMO_FORWARDER"] = str(proc.pid)


def listening(port, pid=None):
    """The program listening on the host's 127.0.0.1:port (or on every address), as ss shows it;
    with pid, whether that process is the one."""
    out = subprocess.run(["ss", "-Hltnp", f"sport = :{port}"], capture_output=True, text=True).stdout
    for line in out.splitlines():
        fields = line.split()
        if len(fields) >= 4 and fields[3] in (f"127.0.0.1:{port}", f"0.0.0.0:{port}", f"*:{port}"):
            users = fields[5] if len(fields) > 5 else "another program"
            if pid is None:
                return users
            if f"pid={pid}," in users:
                return users
    return "" if pid is None else None


def end_host_forwarder():
    pid = os.environ.get("TZ61_DEMO_FORWARDER")
    sock = os.environ.get("TZ61_DEMO_SOCK")
    if pid:
        try:
            os.kill(int(pid), signal.SIGTERM)
            os.waitpid(int(pid), 0)
        except (ProcessLookupError, ChildProcessError):
            pass
    if sock:
        shutil.rmtree(os.path.dirname(sock), ignore_errors=True)


def run_ui(bench, args, binary):
    """A Prometheus with the shipped rules in the lab, its pages published on the host; with
    --vantage the central one of three vantage points. Returns it and the vantage points."""
    from prometheus import Prometheus
    rules = os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", "rules", "tz61.rules.yml")
    consoles = os.path.join(lab.SOURCE_DIR, "deploy", "prometheus", "consoles")
    external_url = f"http://127.0.0.1:{args.ui_port}/"
    points = []
    if args.vantage:
        import vantage
        os.environ["TZ61_BINARY"] = binary  # the vantage points' exporters
        prom = vantage.Central(bench, interval=f"{args.refresh}s", rules=[rules], consoles=consoles,
                               external_url=external_url)
        for i, (name, delay) in enumerate(VANTAGE_POINTS.items()):
            points.append(vantage.VantagePoint(bench, i, name, delay, refresh=f"{args.refresh}s").start())
        newest = [row for row in bench.rows_of("newest") if row.role != "master"]
        points[1].set_drop([row.host for row in newest[:VANTAGE_CUT]])
        # The third-try servers count the queries of all the exporters together, so which one gets
        # the answer would be chance: here they answer every query.
        bench.set_dns({row: "answer" for row in bench.rows_of("third")})
    else:
        prom = Prometheus(bench, "ui", PROMETHEUS_PORT, f"127.0.0.1:{PORT}", rules=[rules],
                          interval=f"{args.refresh}s", consoles=consoles, external_url=external_url)
    bench.spawn("forwarder", ["socat", f"UNIX-LISTEN:{os.environ['TZ61_DEMO_SOCK']},fork",
                              f"TCP:127.0.0.1:{prom.port}"])
    prom.wait_ready()
    for point in points:
        point.prometheus.wait_ready()
    return prom, points


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--binary", default=os.path.join(lab.SOURCE_DIR, "build", "tz61-stats"))
    # Longer than a round (about 12 s), so that no tick is owed when the demo
    # stops the service and the stop comes at once.
    parser.add_argument("--refresh", type=int, default=15, help="refresh interval in seconds")
    parser.add_argument("--mismatch", action="store_true", help="let explorer and master disagree")
    parser.add_argument("--change", action="store_true", help="publish a new serial and follow it to the servers")
    parser.add_argument("--ui", type=float, metavar="MINUTES",
                        help="keep the lab up with a Prometheus whose pages are published on the host")
    parser.add_argument("--ui-port", type=int, default=9090, help="host loopback port of the Prometheus pages")
    parser.add_argument("--vantage", action="store_true",
                        help="with --ui: the Prometheus is the central one of three vantage points")
    parser.add_argument("--color", choices=("auto", "always", "never"), default="auto")
    args = parser.parse_args()
    binary = os.path.abspath(args.binary)
    if not os.access(binary, os.X_OK):
        sys.exit(f"no binary at {binary}: run scripts/build.sh build")
    colour = args.color == "always" or (args.color == "auto" and sys.stdout.isatty())
    if args.vantage and not args.ui:
        parser.error("--vantage needs --ui")

    if args.ui:
        publish_on_host(args.ui_port)
    lab.enter()
    try:
        with lab.Lab(demo_rows(), binary=binary) as bench:
            run(bench, args, binary, colour)
    except KeyboardInterrupt:
        print("\ndemo: interrupted")
    finally:
        end_host_forwarder()


def run(bench, args, binary, colour):
    commit = "3b1f6c0e9a2d4b7c8e5f1a0d2c4b6a8e0f1d3c5b"
    explorer = "7d0e" + commit[4:] if args.mismatch else commit.upper()
    bench.set_registry(lab.explorer_commit(explorer), lab.master_commit(commit))
    nsd = sum(1 for peer in lab.NSD_PEERS + lab.SECONDARY_PEERS if bench.rows_of(peer))
    print(f"lab: {len(bench.rows)} server addresses, {nsd} NSD instances, a faulty-server responder, "
          f"explorer at {lab.EXPLORER_NAME}:{lab.EXPLORER_PORT}, "
          f"master at [{lab.MASTER_HTTP_ADDR}]:{lab.MASTER_HTTP_PORT}")
    log_path = bench.path("service.log")
    with open(log_path, "w", encoding="utf-8") as log:
        proc = bench.spawn("tz61-stats", [binary, "--Refresh", f"{args.refresh}s",
                                          "--BindAddress", f"127.0.0.1:{PORT}"],
                           stdout=log, stderr=log)
    print(f"service: pid {proc.pid}, --Refresh {args.refresh}s; the first round comes after {args.refresh} s "
          "and takes about 12 s (silent servers are tried three times, 4 s each)", flush=True)
    prom, points = run_ui(bench, args, binary) if args.ui else (None, [])
    print(flush=True)
    try:
        samples = wait_round(proc, args.refresh + 40, first_round)
        show(bench, samples, colour)
        if args.mismatch:
            first = commits(samples).get("invalid", 0)
            print(f"\nwaiting for the second round ({args.refresh} s later): the mismatch timer grows", flush=True)
            samples = wait_round(proc, args.refresh + 40,
                                 lambda s: first_round(s) and commits(s).get("invalid", 0) > first)
            show_commits(samples)
            print(f"(the commits have differed for {commits(samples)['invalid']:g} s)")
        if args.change:
            samples = follow_change(bench, proc, args)
            print()
            show(bench, samples, colour, took=True)
        if prom is not None:
            base = f"http://127.0.0.1:{args.ui_port}"
            if points:
                print(f"\nui: vantage points {', '.join(f'{p.name} ({p.delay_ms} ms, {p.instances[0]})' for p in points)}, "
                      f"each an exporter refreshing every {args.refresh} s and a Prometheus writing to the central one; "
                      f"b's link drops the packets to {VANTAGE_CUT} servers")
            print(f"\nui: Prometheus {prom.name} with the shipped rules, "
                  f"{'receiving from the vantage points' if points else f'scraping every {args.refresh} s'}; on the host:\n"
                  f"  {base}/consoles/tz61-stats.html   (the state at a glance)\n"
                  f"  {base}/classic/alerts\n"
                  f"  {base}/consoles/tz61-runbook.html   (the runbook the alerts link)\n"
                  f"  {base}/classic/graph?g0.expr=tz61_dns_rtt&g0.tab=0&g0.range_input=15m\n"
                  f"ui: ready; the lab stays up for {args.ui:g} minutes (Ctrl-C ends it sooner)", flush=True)
            deadline = time.monotonic() + args.ui * 60
            while time.monotonic() < deadline:
                if proc.poll() is not None:
                    sys.exit(f"the service ended with status {proc.returncode}")
                time.sleep(min(1.0, max(0.0, deadline - time.monotonic())))
    finally:
        for point in points:
            point.close()
        if proc.poll() is None:
            proc.send_signal(signal.SIGINT)
            try:
                proc.wait(30)
            except subprocess.TimeoutExpired:
                pass
        log_summary(log_path)


if __name__ == "__main__":
    main()
