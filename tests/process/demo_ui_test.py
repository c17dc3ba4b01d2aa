#!/usr/bin/env python3
"""The demo's --ui as a person would use it: `tests/lab/demo.py --ui --change` brings
the lab up with a real Prometheus that loads the shipped rules and publishes its
pages on the host's 127.0.0.1, and gives the zone a new serial that spreads to
the servers; a real browser (Debian's chromium, headless) opens the alerts page
and the graph pages of tz61_dns_rtt and of the change spreading there.

Checks: the shipped console page /consoles/tz61-stats.html draws the 64 servers
as a grid coloured by validity (every colour of the lab among them, a serial
ahead of the clock and a server that never answered told apart, and every
server that took up the change with the time it took), with the freshness
gauges and the commit state; a pending alert's runbook link opens the
runbook page at the alert's anchor; the alerts page lists every alert of the
shipped rules; the graph page draws tz61_dns_rtt (an SVG graph whose legend
names its series); the demo's table names why a row has no serial age; the
change reaches every server of the zone, and the table after it gives each of
them the time it took. The screenshots (the console page, the demo's coloured
output from the change on rendered as a page, and the graph of the servers
that took the change up) are PNG images. After an interrupt the demo ends with status 0 and
the port on the host is free again.

Then the demo once more with --vantage, its Prometheus the central one of three
vantage points, b's link dropping three servers: the console page draws one
grid of the 64 servers for the three, with the three vantage points in a table,
the servers that b alone misses marked "b 3" and no others, the masters apart
from the services, and the alerts (b's VantagePointCutOff pending among them);
?instance= of b's exporter draws that one's grid, headed by its vantage point.

The whole test runs in a network namespace of its own, whose loopback is the
demo's host side. The browser runs in a further namespace with loopback only:
it reaches the published port through a Unix socket and a forwarder on the
host, so nothing it might send on its own (updates, prefetches) leaves it.
Screenshots go to $TZ61_SCREENSHOT_DIR if set (docs/ keeps tz61-console.png,
tz61-console-vantage.png, demo-table.png and tz61-propagation.png), else to a scratch directory.
"""

import html
import json
import os
import re
import shutil
import signal
import socket
import subprocess
import sys
import tempfile
import time
import urllib.parse
import urllib.request

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE = os.path.abspath(os.path.join(HERE, "..", ".."))
sys.path.insert(0, HERE)

import netns  # noqa: E402

sys.path.insert(0, os.path.join(HERE, "..", "lab"))
import lab  # noqa: E402

ROWS = len(lab.load_rows())  # the table's size, from the table itself

UI_PORT = 19390
START_LIMIT = 300   # seconds for the demo to print "ui: ready" (the first round, then the change's spread)
DATA_LIMIT = 90     # seconds for Prometheus to hold three rounds and pending alerts
BROWSER_LIMIT = 90  # seconds for one chromium run
VANTAGE_CUT = 3     # servers that the demo's vantage point b cannot reach (tests/lab/demo.py)


def fail(text):
    raise AssertionError(text)


def get(path):
    with urllib.request.urlopen(f"http://127.0.0.1:{UI_PORT}{path}", timeout=5) as response:
        return response.read().decode()


def alert_names():
    names = []
    with open(os.path.join(SOURCE, "deploy", "prometheus", "rules", "tz61.rules.yml"), encoding="utf-8") as f:
        for line in f:
            m = re.match(r"\s*- alert: (\S+)", line)
            if m:
                names.append(m.group(1))
    return names


ANSI = re.compile(r"\033\[(\d+)m")
ANSI_COLOURS = {"31": "#ff6b61", "32": "#5fd068", "33": "#f0d050", "35": "#e07ee0"}


def table_page(lines, path):
    """The demo's own output (summary, coloured table, commit gauges) as an HTML page of a
    terminal, for its screenshot."""
    body = []
    for line in lines:
        text = html.escape(ANSI.sub("", line.rstrip("\n")))
        colour = ANSI.match(line)
        body.append(f'<span style="color:{ANSI_COLOURS[colour.group(1)]}">{text}</span>'
                    if colour and colour.group(1) in ANSI_COLOURS else text)
    with open(path, "w", encoding="utf-8") as f:
        f.write('<!doctype html><html><head><meta charset="utf-8"><style>body{margin:0;background:#1e1e1e}'
                'pre{color:#ddd;font:13px/1.35 "DejaVu Sans Mono",monospace;padding:14px;margin:0}</style></head>'
                "<body><pre>" + "\n".join(body) + "</pre></body></html>\n")


def browser(work, url, *, screenshot=None, size="1400,1000"):
    """Runs headless chromium on url in a namespace of its own; returns the DOM after the page's
    scripts ran (or, with screenshot, writes the PNG there)."""
    sock = os.path.join(work, f"browser-{time.monotonic_ns()}.sock")
    bridge = subprocess.Popen(["socat", f"UNIX-LISTEN:{sock},fork", f"TCP:127.0.0.1:{UI_PORT}"],
                              stdin=subprocess.DEVNULL)
    try:
        deadline = time.monotonic() + 5
        while not os.path.exists(sock) and time.monotonic() < deadline:
            time.sleep(0.05)
        argv = ["chromium", "--headless=new", "--no-sandbox", "--disable-gpu", "--hide-scrollbars",
                "--no-first-run", "--disable-background-networking", "--disable-component-update",
                "--disable-sync", "--disable-default-apps", "--no-pings", "--mute-audio",
                f"--user-data-dir={work}/profile", f"--window-size={size}",
                "--virtual-time-budget=8000"]
        argv += [f"--screenshot={screenshot}"] if screenshot else ["--dump-dom"]
        script = ('ip link set lo up || exit 1; '
                  'socat "TCP-LISTEN:$0,bind=127.0.0.1,reuseaddr,fork" "UNIX-CONNECT:$1" </dev/null >/dev/null 2>&1 & '
                  'forwarder=$!; shift; sleep 0.3; "$@"; status=$?; kill $forwarder; exit $status')
        done = subprocess.run(["unshare", "--net", "sh", "-c", script, str(UI_PORT), sock] + argv + [url],
                              capture_output=True, text=True, timeout=BROWSER_LIMIT)
        if done.returncode != 0:
            fail(f"chromium on {url}: status {done.returncode}\n{done.stderr[-2000:]}")
        return done.stdout
    finally:
        bridge.terminate()
        bridge.wait()


def port_free():
    with socket.socket() as s:
        s.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)  # connections in TIME_WAIT do not count
        try:
            s.bind(("127.0.0.1", UI_PORT))
            return True
        except OSError:
            return False


def start_demo(*extra):
    """The demo with --ui on UI_PORT, once it printed "ui: ready": (process, its output lines)."""
    demo = subprocess.Popen([sys.executable, os.path.join(SOURCE, "tests", "lab", "demo.py"),
                             "--binary", netns.binary(), "--ui", "10", "--ui-port", str(UI_PORT),
                             "--color", "always", *extra],
                            stdout=subprocess.PIPE, stderr=subprocess.STDOUT, text=True)
    output = []
    deadline = time.monotonic() + START_LIMIT
    while not any(line.startswith("ui: ready") for line in output):
        line = demo.stdout.readline()
        if not line or time.monotonic() > deadline:
            demo.kill()
            demo.wait()
            fail("the demo did not get ready:\n" + "".join(output))
        output.append(line)
    return demo, output


def stop_demo(demo, output):
    """Interrupts the demo: it must end with status 0 and leave the port free."""
    demo.send_signal(signal.SIGINT)
    rest, _ = demo.communicate(timeout=60)
    output.append(rest)
    if demo.returncode != 0:
        fail(f"the demo ended with status {demo.returncode}:\n" + "".join(output)[-3000:])
    if not port_free():
        fail(f"127.0.0.1:{UI_PORT} still taken after the demo ended")


def wait_query(expr):
    deadline = time.monotonic() + DATA_LIMIT
    while '"value":[' not in get("/api/v1/query?" + urllib.parse.urlencode({"query": expr})):
        if time.monotonic() > deadline:
            fail(f"Prometheus on the published port: no result for {expr}")
        time.sleep(1)


def vantage_points(work, shots):
    """The console page of the demo's three vantage points; returns what it saw, in words."""
    demo, output = start_demo("--vantage")
    try:
        # A round of each vantage point at the centre, and b's cut path pending as an alert.
        wait_query(f"count(count by (vantage) (tz61_dns_valid) == {ROWS}) == 3")
        wait_query('ALERTS{alertname="TZ61DNSVantagePointCutOff",vantage="b"}')
        console = f"http://127.0.0.1:{UI_PORT}/consoles/tz61-stats.html"
        dom = html.unescape(browser(work, console))
        cells = re.findall(r'<div class="cell v(\d)"', dom)
        points = dict(re.findall(r'<tr>\s*<td><b>(\w+)</b></td>\s*<td><a href="\?instance=([^"]+)">', dom))
        rows = sorted(points)
        # Each cell's marks: the vantage points that see the server worse than the best of them.
        seen = sorted(" ".join(re.findall(r'<span class="v\d">([^<]*)</span>', m))
                      for m in re.findall(r'<div class="seen">(.*?)</div>', dom, re.S))
        words = ["3 vantage points", "Masters</h3>", "Services</h3>", "Operators' nodes</h3>", "pending:",
                 "TZ61DNSVantagePointCutOff</b> b<"]
        missing = [w for w in words if w not in dom]
        if len(cells) != ROWS or rows != ["a", "b", "c"] or seen != ["b 3"] * VANTAGE_CUT or missing:
            fail(f"the console page of three vantage points: {len(cells)} cells, vantage points {rows}, "
                 f"marked {seen}, lacks {missing}")
        b = points["b"]
        one = html.unescape(browser(work, f"{console}?instance={b}"))
        if len(re.findall(r'<div class="cell v(\d)"', one)) != ROWS or "vantage point b: " not in one:
            fail(f"the console page of b's exporter alone ({b}) lacks its grid or its vantage point")
        path = os.path.join(shots, "tz61-console-vantage.png")
        browser(work, console, screenshot=path, size="1400,1800")
        with open(path, "rb") as f:
            if f.read(8) != b"\x89PNG\r\n\x1a\n" or os.path.getsize(path) < 20000:
                fail(f"{path}: not a screenshot")
        stop_demo(demo, output)
        return (f"console page of three vantage points: 64 cells, vantage points {rows}, {VANTAGE_CUT} servers "
                f"marked as b's alone; b's exporter alone at ?instance={b}")
    except BaseException:
        print("--- demo --vantage output\n" + "".join(output)[-4000:], file=sys.stderr)
        raise
    finally:
        if demo.poll() is None:
            demo.kill()
            demo.wait()


def main():
    if os.geteuid() != 0:
        sys.exit("needs root (the lab makes network and mount namespaces)")
    # A namespace of its own for the whole test: its loopback is the demo's "host", so the port
    # is the test's alone, whatever else runs on the machine.
    netns.enter()
    for tool in ("chromium", "socat", "prometheus", "nsd"):
        if not shutil.which(tool):
            fail(f"{tool} is not installed (scripts/deps.sh --test installs it)")
    if not port_free():
        fail(f"127.0.0.1:{UI_PORT} is taken on the host")
    work = tempfile.mkdtemp(prefix="tz61-ui.")
    shots = os.environ.get("TZ61_SCREENSHOT_DIR") or work
    os.makedirs(shots, exist_ok=True)
    demo, output = None, []
    try:
        demo, output = start_demo("--change")
        plain = [ANSI.sub("", line) for line in output]
        summary = next((line for line in plain if " servers: " in line), "")
        if not summary.startswith(f"{ROWS} servers: "):
            fail("no summary line before the table:\n" + "".join(output))
        # The serial age column tells a server that never answered from one whose serial lies
        # ahead of the clock.
        for peer, cell in (("responder, silent", "no usable answer"), ("responder, CNAME", "no usable answer"),
                           ("NSD, serial a day ahead", "ahead of clock")):
            rows = [line for line in plain if line.rstrip().endswith(peer)]
            if not rows or any(cell not in line for line in rows):
                fail(f"rows of '{peer}' do not show '{cell}' as the serial age:\n" + "".join(rows or plain))
        # The change: announced, followed round by round to every server of the zone, and the table
        # after it with the time each of them took.
        change = next((i for i, line in enumerate(plain) if line.startswith("change: serial ")), None)
        moved = next((line for line in plain if line.startswith("all ") and " servers of the zone moved " in line), "")
        if change is None or not moved:
            fail("the demo did not follow the change to every server:\n" + "".join(plain[-80:]))
        spread = int(moved.split()[1])
        header = next(line for line in plain[change:] if line.startswith("valid "))
        took_at = header.index("took")
        rows_after = [line for line in plain[change:] if re.match(r"\d [a-z]", line)]
        took = [line for line in rows_after if line[took_at] != "-"]
        if len(rows_after) != ROWS or len(took) != spread:
            fail(f"the table after the change: {len(rows_after)} rows, {len(took)} with the time taken, "
                 f"{spread} expected")

        # Prometheus behind the published port has scraped three rounds, and its rules, evaluated
        # on them, hold alerts pending (the lab has silent servers, lagging and stray serials); it
        # has scraped the round that the change reached its last server in.
        for expr in ("count(count_over_time(tz61_dns_rtt[2m]) >= 3) > 59", 'count(ALERTS{alertstate="pending"}) > 0',
                     f"sum(tz61_dns_serial_changes_total) >= {spread}"):
            wait_query(expr)

        # The console page: a cell per server, coloured by its validity, the lab's faults told
        # apart, the freshness gauges and the commit state of the one exporter.
        console = f"http://127.0.0.1:{UI_PORT}/consoles/tz61-stats.html"
        dom = browser(work, console)
        cells = re.findall(r'<div class="cell v(\d)"', dom)
        words = ["ahead of the clock</span>", "no usable answer</span>", "age 1d 2h", "intervals ago", "registry commits",
                 "registry fetch", "round took", "Masters</h3>", "Services</h3>", "Operators' nodes"]
        missing = [w for w in words if w not in html.unescape(dom)]
        colours = {c: cells.count(c) for c in "0123"}
        if len(cells) != ROWS or 0 in colours.values() or missing:
            fail(f"the console page: {len(cells)} cells, by validity {colours}, lacks {missing}")
        # Every server that took up the change tells how long it took.
        took_cells = len(re.findall(r"<span[^>]*>took \d", dom))
        if took_cells != spread:
            fail(f"the console page: {took_cells} cells tell how long the change took, {spread} expected")

        # A pending alert's runbook link opens the runbook at the alert's own section.
        alerts = json.loads(get("/api/v1/alerts"))["data"]["alerts"]
        link = next((a["annotations"]["runbook_url"] for a in alerts if a["annotations"].get("runbook_url")), "")
        page, _, anchor = link.partition("#")
        if not page.startswith(f"http://127.0.0.1:{UI_PORT}/consoles/tz61-runbook.html") or \
                f'id="{anchor}"' not in get(page[len(f"http://127.0.0.1:{UI_PORT}"):]):
            fail(f"the runbook link {link!r} does not open a section of the runbook page")

        dom = browser(work, f"http://127.0.0.1:{UI_PORT}/classic/alerts")
        missing = [name for name in alert_names() if name not in dom]
        pending = re.search(r"Pending \((\d+)\)", dom)
        if missing or not alert_names() or not pending or pending.group(1) == "0":
            fail(f"the alerts page lacks {missing}, pending: {pending and pending.group(0)}")
        graph = f"http://127.0.0.1:{UI_PORT}/classic/graph?g0.expr=tz61_dns_rtt&g0.tab=0&g0.range_input=2m"
        dom = browser(work, graph)
        legend = len(re.findall(r"tz61_dns_rtt\{", dom))
        if "<svg" not in dom or "<path" not in dom or legend < 60:
            fail(f"the graph page draws no tz61_dns_rtt: svg {'<svg' in dom}, {legend} legend entries")
        # The demo's output from the change on: its spread, then the table after it, to the last
        # commit gauge.
        start = change
        end = max(i for i, line in enumerate(output) if line.startswith("tz61_dns_commit")) + 1
        table = os.path.join(work, "table.html")
        table_page(output[start:end], table)
        spreading = (f"http://127.0.0.1:{UI_PORT}/classic/graph?"
                     + urllib.parse.urlencode({"g0.expr": "sum by (instance) (tz61_dns_serial_changes_total)",
                                               "g0.tab": "0", "g0.range_input": "3m"}))
        dom = browser(work, spreading)
        if "<svg" not in dom or "<path" not in dom:
            fail("the graph page draws no tz61_dns_serial_changes_total")
        sizes = {}
        for directory, name, url, size in (
                (shots, "tz61-console.png", console, "1400,1250"),
                (shots, "demo-table.png", f"file://{table}", "1560,1500"),
                (shots, "tz61-propagation.png", spreading, "1400,1000"),
                (work, "prometheus-alerts.png", f"http://127.0.0.1:{UI_PORT}/classic/alerts", "1400,1000"),
                (work, "prometheus-graph.png", graph, "1400,1000")):
            path = os.path.join(directory, name)
            browser(work, url, screenshot=path, size=size)
            with open(path, "rb") as f:
                head = f.read(8)
            sizes[name] = os.path.getsize(path)
            if head != b"\x89PNG\r\n\x1a\n" or sizes[name] < 20000:
                fail(f"{path}: not a screenshot ({sizes[name]} bytes)")

        stop_demo(demo, output)
        print(summary.strip())
        print(f"console page: {ROWS} cells, by validity {colours}, {took_cells} with the time the change took; "
              f"runbook link {link}")
        print(f"alerts page lists all {len(alert_names())} alerts, {pending.group(0)}; graph page draws {legend} tz61_dns_rtt series; "
              f"screenshots {sizes} in {shots}")
        print(vantage_points(work, shots))
        print("PASS: demo --ui pages seen in a browser")
    except BaseException:
        print("--- demo output\n" + "".join(output)[-4000:], file=sys.stderr)
        raise
    finally:
        if demo is not None and demo.poll() is None:
            demo.kill()
            demo.wait()
        shutil.rmtree(work, ignore_errors=True)


if __name__ == "__main__":
    main()
