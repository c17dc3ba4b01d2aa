"""The end-to-end lab: every DNS server of the built-in table and both registry
services, brought up inside a network namespace of the caller's own.

A script calls `enter()` first: it re-executes the script under
`unshare --net --mount` (root needed), so nothing it starts can reach the
machine's own network and /etc/hosts can be replaced for the namespace alone.
Then `Lab().start()` (or `with Lab() as lab:`) brings up:

- on loopback: 127.0.0.1, ::1, the 64 addresses of tests/support/servers.tsv
  (the built-in table plus a "peer" column that says who answers there),
  and the explorer's address; a private /etc/hosts maps the explorer's name;
- one NSD per serial class: the newest master serial, the lagging master's
  serial, a serial no master has, one 26 hours old and one a day ahead of the
  clock, each on its rows' addresses, response rate limiting off;
- the scripted DNS peer (tz61-dns-peer of tests/support, built beside the
  service binary) on the remaining rows: silent, third-query, slow (600 ms),
  CNAME, two answer records, and one switchable row ("flaky");
- for a table whose "peer" column names them (the propagation test, the
  demo): NSD secondaries of the newest zone, one instance per kind, that take
  it from the newest serial's NSD, their primary, by zone transfer (IXFR,
  which the primary makes from its zone file's changes): "secondary" when the
  primary notifies it, "refresh" without NOTIFY, at its refresh timer only
  (every REFRESH seconds); and "delayed" rows of the DNS peer. publish() gives
  the zone a new serial: the primary reloads it, the secondaries follow, and
  each delayed row takes it up after a delay of its own, to the second;
- the scripted HTTP peer (tests/support/http_peer.py) as the registry: the
  explorer on 10.61.255.42:8042 (by name explorer.registry.tz61) and the
  master on [fd61:7a36:a::1]:8080, both switchable between commits and
  failures at run time.

The benchmarks (bench/service_lab.py) use the same lab with other behaviours
of the same two peers.

Everything started is tracked by pid and stopped by pid in `stop()`, which
also runs at exit and when a check fails; the temporary directory is removed.
"""

import atexit
import ctypes
import json
import os
import re
import select
import shutil
import signal
import subprocess
import sys
import tempfile
import time
from dataclasses import dataclass

HERE = os.path.dirname(os.path.abspath(__file__))
SOURCE_DIR = os.path.abspath(os.path.join(HERE, "..", ".."))
SUPPORT_DIR = os.path.join(SOURCE_DIR, "tests", "support")
HTTP_PEER = os.path.join(SUPPORT_DIR, "http_peer.py")
sys.path.insert(0, SUPPORT_DIR)

import namespace  # noqa: E402
from soa_serial import soa_serial  # noqa: E402
DNS_PEER = "tz61-dns-peer"  # beside the service binary

EXPLORER_NAME = "explorer.registry.tz61"
EXPLORER_ADDR = "10.61.255.42"
EXPLORER_PORT = 8042
MASTER_HTTP_ADDR = "fd61:7a36:a::1"
MASTER_HTTP_PORT = 8080
EXPLORER_PATH = "/api/registry/.meta"
MASTER_PATH = "/api/git-db-state"

# Peers that NSD serves, one instance each, and the behaviours of the DNS
# peer's rows.
NSD_PEERS = ("newest", "lagging", "stray", "old", "future")
DNS_PEER_BEHAVIOUR = {"silent": "silent", "third": "third", "slow": "slow", "cname": "cname",
                      "double": "double", "flaky": "answer", "delayed": "answer"}
# NSD secondaries of the newest zone, one instance each; the "newest" NSD is their primary.
SECONDARY_PEERS = ("secondary", "refresh")
REFRESH = 30  # seconds between the checks of the "refresh" secondary

# tz61_dns_valid of each peer while it behaves as configured.
EXPECTED_VALID = {"newest": 0, "lagging": 1, "stray": 2, "old": 3, "future": 3, "silent": 3,
                  "third": 0, "slow": 0, "cname": 3, "double": 3, "flaky": 0,
                  "secondary": 0, "refresh": 0, "delayed": 0}

# Ages of the serials, in seconds before the lab's start (negative: ahead).
SERIAL_AGE = {"newest": 600, "lagging": 3600, "stray": 7200, "old": 26 * 3600, "future": -86400}

READY_LIMIT = 30  # seconds for a peer to come up
STOP_LIMIT = 5    # seconds for a peer to end after SIGTERM


def enter():
    """Re-runs the calling script in fresh network and mount namespaces (the
    lab binds its own /etc/hosts), once: namespace.enter of tests/support."""
    namespace.enter(mount=True)


@dataclass(frozen=True)
class Row:
    role: str
    owner: str
    name: str
    ip: str
    addr: str
    peer: str

    @property
    def host(self):
        """The address without brackets and port."""
        return self.addr.rpartition(":")[0].strip("[]")

    def labels(self):
        return {"role": self.role, "owner": self.owner, "name": self.name, "ip": self.ip,
                "addr": self.addr}


# The built-in table as the tests, the lab, the demo and the benchmarks read
# it; a unit test keeps it equal to the program's own.
SERVER_TABLE = os.path.join(SOURCE_DIR, "tests", "support", "servers.tsv")


def load_rows(path=SERVER_TABLE):
    with open(path, encoding="utf-8") as f:
        lines = [line.rstrip("\n").split("\t") for line in f if line.strip()]
    header, rows = lines[0], lines[1:]
    assert header == ["role", "owner", "name", "ip", "addr", "peer"], header
    return [Row(*fields) for fields in rows]


def die_with_parent():
    # The peers get SIGTERM should the lab's process die without its clean-up.
    libc = ctypes.CDLL(None, use_errno=True)
    libc.prctl(1, signal.SIGTERM)  # PR_SET_PDEATHSIG


class JsonLines:
    """A peer's log of JSON lines, read whole or from where the last read
    of new entries ended."""

    def __init__(self, path):
        self.path = path
        self.offset = 0

    def all(self):
        try:
            with open(self.path, encoding="utf-8") as f:
                return [json.loads(line) for line in f if line.strip()]
        except OSError:
            return []

    def new(self):
        try:
            with open(self.path, "rb") as f:
                f.seek(self.offset)
                data = f.read()
        except OSError:
            return []
        end = data.rfind(b"\n") + 1
        self.offset += end
        return [json.loads(line) for line in data[:end].decode().splitlines() if line.strip()]


def explorer_commit(commit):
    """An explorer answer that holds `commit`."""
    return {"status": 200, "body": json.dumps({"Name": "registry", "Commit": commit, "Files": 412})}


def master_commit(commit):
    """A master answer whose registry repository is at `commit` (after another
    repository, so the walk has to skip one)."""
    return {"status": 200, "body": json.dumps([
        {"type": "git", "uri": "https://git.tz61/infra/zones.git", "branch": "main", "commit": "0" * 40},
        {"type": "git", "uri": "https://git.tz61/infra/registry.git", "branch": "main", "commit": commit},
    ])}


# An explorer that answers with an error page: "Unable to parse explorer JSON".
EXPLORER_FAILURE = {"status": 503, "headers": {"Content-Type": "text/html"},
                    "body": "<html><body>503 Service Unavailable</body></html>\n"}
# A master without the registry's repository: "Unable to find registry commit from master".
MASTER_FAILURE = {"status": 200, "body": json.dumps([
    {"type": "git", "uri": "https://git.tz61/infra/zones.git", "branch": "main", "commit": "0" * 40},
    {"type": "git", "uri": "https://git.tz61/infra/registry.git/", "branch": "main", "commit": "1" * 40},
])}


class Lab:
    """`binary`: the service binary under test; the DNS peer is the one built
    beside it."""

    def __init__(self, rows=None, *, binary):
        self.rows = rows or load_rows()
        self.dns_peer = os.path.join(os.path.dirname(os.path.abspath(binary)), DNS_PEER)
        self.started = int(time.time())
        self.serials = {peer: self.started - age for peer, age in SERIAL_AGE.items()}
        self.dir = None
        self.procs = []        # (name, Popen) in start order
        self.hosts_mounted = False
        self.addresses = []
        self.dns_log = None    # JsonLines of the DNS peer, once started
        self.http_log = None   # JsonLines of the HTTP peer
        self.dns_overrides = {}  # host: control entry, set_dns()
        self.dns_schedule = {}   # host: the steps publish() scheduled
        self.zone_mtime = 0
        self.published = 0       # the last serial publish() gave
        atexit.register(self.stop)

    # --- what the lab holds

    def serial(self, row):
        """The serial a row's server hands out (responder rows: the newest)."""
        return self.serials.get(row.peer, self.serials["newest"])

    def rows_of(self, *peers):
        return [row for row in self.rows if row.peer in peers]

    def path(self, name):
        return os.path.join(self.dir, name)

    # --- start and stop

    def __enter__(self):
        self.start()
        return self

    def __exit__(self, *exc):
        self.stop()

    def start(self):
        self.dir = tempfile.mkdtemp(prefix="tz61-lab.")
        self._addresses()
        self._hosts()
        for peer in NSD_PEERS:
            self._nsd(peer)
        for peer in SECONDARY_PEERS:
            self._nsd_secondary(peer)
        behaviours = {row.host: DNS_PEER_BEHAVIOUR[row.peer] for row in self.rows
                      if row.peer in DNS_PEER_BEHAVIOUR}
        if behaviours:
            self.start_dns(behaviours)
        self._registry()
        self._wait_nsd()

    def stop(self):
        while self.procs:
            name, proc = self.procs.pop()
            if proc.poll() is None:
                proc.terminate()
                try:
                    proc.wait(STOP_LIMIT)
                except subprocess.TimeoutExpired:
                    proc.kill()
                    proc.wait()
            for stream in (proc.stdin, proc.stdout):
                if stream:
                    stream.close()
        if self.hosts_mounted:
            subprocess.run(["umount", "/etc/hosts"], check=False)
            self.hosts_mounted = False
        if self.dir:
            shutil.rmtree(self.dir, ignore_errors=True)
            self.dir = None

    def spawn(self, name, argv, **kwargs):
        """Starts a process of the lab's own; stop() ends it by its pid."""
        kwargs.setdefault("stdin", subprocess.DEVNULL)
        proc = subprocess.Popen(argv, preexec_fn=die_with_parent, **kwargs)
        self.procs.append((name, proc))
        return proc

    def _addresses(self):
        self.addresses = [row.host for row in self.rows] + [EXPLORER_ADDR]
        for addr in self.addresses:
            if ":" in addr:
                cmd = ["ip", "-6", "addr", "add", f"{addr}/128", "dev", "lo", "nodad"]
            else:
                cmd = ["ip", "addr", "add", f"{addr}/32", "dev", "lo"]
            subprocess.run(cmd, check=True)

    def _hosts(self):
        with open(self.path("hosts"), "w", encoding="utf-8") as f:
            f.write("127.0.0.1\tlocalhost\n::1\tlocalhost\n")
            f.write(f"{EXPLORER_ADDR}\t{EXPLORER_NAME}\n")
        subprocess.run(["mount", "--bind", self.path("hosts"), "/etc/hosts"], check=True)
        self.hosts_mounted = True

    def _zone(self, peer, serial):
        """Writes the zone file of an NSD peer, its modification time later than the last one
        written, so that a reload sees the change even within the same second."""
        path = os.path.join(self.path(f"nsd-{peer}"), "tz61.zone")
        with open(path, "w", encoding="utf-8") as f:
            f.write("$ORIGIN tz61.\n$TTL 300\n")
            f.write(f"@ IN SOA a.master.tz61. hostmaster.tz61. ( {serial} 3600 600 86400 300 )\n")
            f.write("@ IN NS a.master.tz61.\na.master IN AAAA fd61:7a36:a::1\n")
        self.zone_mtime = max(time.time(), self.zone_mtime + 1)
        os.utime(path, (self.zone_mtime, self.zone_mtime))

    def _nsd_conf(self, work, rows, zone):
        """nsd.conf of an instance on the rows' addresses with the zone's own lines, checked."""
        conf = ["server:"] + [f"  ip-address: {row.host}" for row in rows] + [
            "  port: 53",
            '  username: ""',
            '  chroot: ""',
            f'  zonesdir: "{work}"',
            f'  pidfile: "{work}/nsd.pid"',
            f'  database: "{work}/nsd.db"',
            f'  zonelistfile: "{work}/zone.list"',
            f'  xfrdfile: "{work}/xfrd.state"',
            f'  logfile: "{work}/nsd.log"',
            "  server-count: 1",
            "  verbosity: 1",
            # Probing rounds follow each other closely: rate limiting would drop answers.
            "  rrl-ratelimit: 0",
            "  rrl-whitelist-ratelimit: 0",
            "remote-control:",
            "  control-enable: no",
            "zone:",
            "  name: tz61.",
            f'  zonefile: "{work}/tz61.zone"',
        ] + [f"  {line}" for line in zone]
        path = os.path.join(work, "nsd.conf")
        with open(path, "w", encoding="utf-8") as f:
            f.write("\n".join(conf) + "\n")
        subprocess.run(["nsd-checkconf", path], check=True)
        return path

    def _run_nsd(self, peer, path):
        log = open(os.path.join(os.path.dirname(path), "nsd.out"), "w", encoding="utf-8")
        self.spawn(f"nsd-{peer}", ["nsd", "-d", "-c", path], stdout=log, stderr=subprocess.STDOUT)
        log.close()

    def _nsd(self, peer):
        rows = self.rows_of(peer)
        if not rows:
            return
        work = self.path(f"nsd-{peer}")
        os.mkdir(work)
        self._zone(peer, self.serials[peer])
        zone = []
        if peer == "newest" and self.rows_of(*SECONDARY_PEERS):
            # The primary of the secondaries: it notifies the "secondary" instance (at one of its
            # addresses; it serves them all), gives transfers to any address of the lab, and
            # keeps the differences between the versions of its zone file for IXFR.
            zone = [f"notify: {row.host} NOKEY" for row in self.rows_of("secondary")[:1]] + [
                "provide-xfr: 0.0.0.0/0 NOKEY", "provide-xfr: ::0/0 NOKEY", "store-ixfr: yes", "create-ixfr: yes"]
        self._run_nsd(peer, self._nsd_conf(work, rows, zone))

    def _nsd_secondary(self, peer):
        rows = self.rows_of(peer)
        if not rows:
            return
        (primary, *_) = self.rows_of("newest")
        work = self.path(f"nsd-{peer}")
        os.mkdir(work)
        zone = [f"request-xfr: {primary.host} NOKEY"]
        if peer == "secondary":
            zone += ["allow-notify: 0.0.0.0/0 NOKEY", "allow-notify: ::0/0 NOKEY"]
        else:
            # The zone's own refresh is an hour; the timer is held to REFRESH seconds.
            zone += [f"max-refresh-time: {REFRESH}", f"min-refresh-time: {REFRESH}"]
        self._run_nsd(peer, self._nsd_conf(work, rows, zone))

    def spawn_peer(self, name, argv):
        """Starts a peer program and waits for its "ready" line (after its
        "listen" lines)."""
        proc = self.spawn(name, argv, stdout=subprocess.PIPE)
        output = b""
        deadline = time.monotonic() + READY_LIMIT
        while time.monotonic() < deadline:
            ready, _, _ = select.select([proc.stdout], [], [], 0.2)
            if ready:
                data = os.read(proc.stdout.fileno(), 65536)
                if not data:
                    break
                output += data
                if b"ready" in output.split(b"\n")[:-1]:
                    return proc
        raise RuntimeError(f"{name} did not come up (status {proc.poll()})")

    def start_dns(self, behaviours, queries=True, round_gap=0.5):
        """The DNS peer on the given {host: behaviour} (the behaviours of
        tests/support/dns_peer.cpp); hosts left out get no listener at all.
        `queries`: a log entry per query (else the rounds only)."""
        if not os.access(self.dns_peer, os.X_OK):
            raise RuntimeError(f"no DNS peer at {self.dns_peer}: build with the tests, the benchmarks or "
                               "-DTZ61_BUILD_PEERS=ON")
        self.dns_log = JsonLines(self.path("dns.jsonl"))
        config = {"serial": self.serials["newest"], "addresses": behaviours, "control": self.path("dns-control.json"),
                  "log": self.dns_log.path, "queries": queries, "round_gap": round_gap}
        with open(self.path("dns-peer.json"), "w", encoding="utf-8") as f:
            json.dump(config, f)
        self.spawn_peer("dns-peer", [self.dns_peer, self.path("dns-peer.json")])

    def _registry(self):
        self.http_log = JsonLines(self.path("http.jsonl"))
        self.set_registry(explorer=explorer_commit("0" * 40), master=master_commit("0" * 40))
        self.spawn_peer("http-peer", [
            sys.executable, HTTP_PEER,
            "--listen", f"explorer={EXPLORER_ADDR}:{EXPLORER_PORT}",
            "--listen", f"master=[{MASTER_HTTP_ADDR}]:{MASTER_HTTP_PORT}",
            "--routes", self.path("http-routes.json"), "--log", self.http_log.path,
        ])

    def _wait_nsd(self):
        deadline = time.monotonic() + READY_LIMIT
        for peer in NSD_PEERS + SECONDARY_PEERS:
            for row in self.rows_of(peer):
                while soa_serial(row.host) != self.serials.get(peer, self.serials["newest"]):
                    if time.monotonic() > deadline:
                        raise RuntimeError(f"NSD of {peer} does not answer on {row.addr}")
                    for name, proc in self.procs:
                        if proc.poll() is not None:
                            raise RuntimeError(f"{name} ended with status {proc.returncode}")
                    time.sleep(0.1)

    # --- switching the peers at run time

    def _write_json(self, name, value):
        tmp = self.path(name + ".tmp")
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump(value, f)
        os.replace(tmp, self.path(name))

    def set_dns(self, overrides):
        """Replaces the DNS peer's behaviour of some rows: {row: behaviour}, a behaviour being a
        name or a control entry of tests/support/dns_peer.cpp ({"serial": N}, say); rows left
        out behave as configured again, or as publish() scheduled them."""
        self.dns_overrides = {row.host: b for row, b in overrides.items()}
        self._write_json("dns-control.json", {**self.dns_schedule, **self.dns_overrides})

    def publish(self, delays=None):
        """A new serial of the newest zone, the present Unix time (a second after the last one
        published, should that be later): the "newest" NSD, the primary, reloads its zone file
        and notifies the "secondary" rows, the "refresh" rows take it at their next refresh, and
        the DNS peer answers with it on each row of `delays` ({row: seconds}) from that many
        seconds after now on. Returns (serial, {row: the Unix time from which the DNS peer
        serves it there})."""
        now = time.time()
        serial = max(int(now), self.published + 1)
        self.published = serial
        self._zone("newest", serial)
        for name, proc in self.procs:
            if name == "nsd-newest":
                proc.send_signal(signal.SIGHUP)
        switched = {}
        for row, delay in (delays or {}).items():
            switched[row] = now + delay
            self.dns_schedule.setdefault(row.host, []).append({"serial": serial, "from": switched[row]})
        self._write_json("dns-control.json", {**self.dns_schedule, **self.dns_overrides})
        return serial, switched

    def set_registry(self, explorer, master):
        """What the explorer and the master answer from now on: routes of the
        HTTP peer (explorer_commit(), master_commit(), EXPLORER_FAILURE,
        MASTER_FAILURE, or a fault)."""
        self._write_json("http-routes.json", {f"explorer {EXPLORER_PATH}": explorer, f"master {MASTER_PATH}": master})

    def registry_requests(self):
        """The HTTP peer's request entries ("listener": explorer or master)."""
        return [e for e in self.http_log.all() if e["event"] == "request"]

    def dns_queries(self):
        """The DNS peer's query entries."""
        return [e for e in self.dns_log.all() if "addr" in e]


def parse_exposition(text):
    """Samples of the text exposition format: [(name, {label: value}, float)]."""
    label = re.compile(r'([A-Za-z_][A-Za-z0-9_]*)="((?:[^"\\]|\\.)*)"')
    samples = []
    for line in text.splitlines():
        if not line or line.startswith("#"):
            continue
        if "{" in line:
            name, rest = line.split("{", 1)
            body, value = rest.rsplit("}", 1)
            labels = {k: v.replace('\\"', '"').replace("\\n", "\n").replace("\\\\", "\\")
                      for k, v in label.findall(body)}
        else:
            name, value = line.split(" ", 1)
            labels = {}
        samples.append((name, labels, float(value.split()[0])))
    return samples
