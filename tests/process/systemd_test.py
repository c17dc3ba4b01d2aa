"""The Debian package under a real systemd: a minimal Debian 12 root, made once
with debootstrap and kept in a cache, booted with systemd-nspawn on a network of
its own (loopback only), with the table's addresses on that loopback, NSD
answering on every one of them and registry stand-ins on the explorer's and the
master's addresses. The package is installed with apt and run as shipped, IP
filter included; the checks are those an operator would make. systemd filters
IP traffic with BPF programs on cgroups, which a container nested in another
cannot attach: there the filter is not in force, and the filter step fails
saying so.

Needs root, systemd-nspawn and debootstrap (scripts/deps.sh --test installs
them) and, for the first run on a machine, the Debian registry for debootstrap
and the package's dependencies. The machine's own network never sees the
service: it runs only inside the container's network namespace.

Environment: TZ61_PACKAGE_DEB, a package to test (otherwise scripts/package.sh
builds one); TZ61_SYSTEMD_ROOT_CACHE, where the Debian root is kept
(/var/cache/tz61-stats-tests by default).
"""

import glob
import json
import os
import re
import shutil
import subprocess
import sys
import tempfile
import time
import unittest

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)

from debian_root import Overlay, cached_root, enter_mount_namespace, nspawn_run, run  # noqa: E402

SOURCE = os.environ.get("TZ61_SOURCE_DIR") or os.path.normpath(os.path.join(HERE, "..", ".."))
# What the root holds besides the minimal base: an init, the name server that
# answers on the table's addresses, and what the checks use (ip, curl, python3
# for the registry stand-in).
ROOT_PACKAGES = ["systemd", "systemd-sysv", "dbus", "libnss-systemd", "iproute2", "nsd", "curl", "python3"]
EXPLORER = ("explorer.registry.tz61", "10.61.255.42", 8042)
MASTER = ("fd61:7a36:a::1", 8080)
# A scraper inside the overlay's IPv6 range but outside its first /48, and one
# outside every allowed range.
OVERLAY_SCRAPER = "fd61:7a36:e::9"
OUTSIDE_SCRAPER = "192.0.2.1"
REFRESH = 3  # seconds; the installed service's ARGS set it
STOP_TIMEOUT = 120  # the unit's TimeoutStopSec
COMMIT_E, COMMIT_M = "e" * 40, "d" * 40


def table():
    """(name, host) of every row of the server table file."""
    rows = []
    with open(os.path.join(SOURCE, "tests", "support", "servers.tsv")) as f:
        next(f)
        for line in f:
            if line.strip():
                name, addr = line.rstrip("\n").split("\t")[2], line.rstrip("\n").split("\t")[4]
                rows.append((name, re.sub(r"^\[|\]?:53$", "", addr)))
    return rows


def cannot_run():
    """Why this machine cannot run the test, or None."""
    if os.geteuid() != 0:
        return "needs root (a container, mounts, a network namespace)"
    for tool in ("systemd-nspawn", "debootstrap", "unshare", "nsenter", "dpkg-deb"):
        if shutil.which(tool) is None:
            return f"{tool} is not installed (scripts/deps.sh --test installs it)"
    return None


def unified_cgroups():
    """systemd in the container filters IP traffic with BPF programs attached to
    cgroups, which it does only on a pure cgroup-v2 hierarchy. A host with the
    hybrid layout has the v2 hierarchy at /sys/fs/cgroup/unified: in this mount
    namespace it takes the place of the whole tree, so that systemd-nspawn hands
    the container a unified hierarchy."""
    if run(["stat", "-fc", "%T", "/sys/fs/cgroup"]).stdout.strip() == "cgroup2fs":
        return
    run(["umount", "-R", "/sys/fs/cgroup"])
    run(["mount", "-t", "cgroup2", "cgroup2", "/sys/fs/cgroup"])


def systemd_root():
    """The Debian 12 root with ROOT_PACKAGES, made once per package list. The
    container's own services that are not the point stay off: NSD starts with
    the test's configuration, apt's timers do not run."""
    units = ("nsd.service", "apt-daily.timer", "apt-daily-upgrade.timer", "e2scrub_all.timer")
    return cached_root(ROOT_PACKAGES, [["systemctl", "disable", u] for u in units] + [["apt-get", "update", "-qq"]])


def package():
    deb = os.environ.get("TZ61_PACKAGE_DEB")
    if deb:
        return deb
    out = os.path.join(SOURCE, "build-systemd-package")
    env = dict(os.environ, TZ61_PACKAGE_DIR=out)
    run([os.path.join(SOURCE, "scripts", "package.sh")], env=env, timeout=1800)
    return glob.glob(os.path.join(out, "*.deb"))[0]


class Container:
    """The booted root: an overlay on the cached root (which stays as it is),
    systemd-nspawn with a private network, commands run in it through nsenter."""

    def __init__(self, lower, work, binds):
        self.overlay = Overlay(lower, work)
        self.merged = self.overlay.merged
        self.console = open(os.path.join(work, "console.log"), "w")
        # CAP_BPF and the bpf system call for the IP filter; --private-network
        # adds CAP_NET_ADMIN for the addresses on lo.
        self.proc = subprocess.Popen(
            ["systemd-nspawn", "--quiet", "--register=no", "--keep-unit", "--private-network", "-D", self.merged,
             "--capability=CAP_BPF,CAP_NET_ADMIN", "--system-call-filter=bpf",
             *[f"--bind-ro={b}" for b in binds], "--boot"],
            stdin=subprocess.DEVNULL, stdout=self.console, stderr=subprocess.STDOUT)
        self.leader = None

    def wait_booted(self, timeout=120):
        deadline = time.monotonic() + timeout
        while self.leader is None:
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"the container did not start:\n{self.console_text()}")
            with open(f"/proc/{self.proc.pid}/task/{self.proc.pid}/children") as f:
                children = f.read().split()
            for pid in children:
                with open(f"/proc/{pid}/comm") as f:
                    if f.read().strip() == "systemd":
                        self.leader = pid
            time.sleep(0.1)
        while True:
            state = self.sh("systemctl is-system-running --wait", check=False, timeout=timeout).stdout.strip()
            if state in ("running", "degraded"):
                return state
            if time.monotonic() > deadline:
                raise RuntimeError(f"system state {state!r}\n{self.console_text()}")
            time.sleep(0.5)

    def console_text(self):
        self.console.flush()
        with open(self.console.name, errors="replace") as f:
            return f.read()[-4000:]

    def sh(self, script, check=True, timeout=60):
        # In the root and working directory of the container's init: a working
        # directory left outside the container confuses apt's path resolution.
        return run(["nsenter", "-t", str(self.leader), "-a", "-r", "-w", "--", "/bin/sh", "-c", script], check=check,
                   timeout=timeout)

    def write(self, path, text):
        with open(os.path.join(self.merged, path.lstrip("/")), "w") as f:
            f.write(text)

    def stop(self):
        if self.proc.poll() is None and self.leader is not None:
            self.sh("systemctl poweroff", check=False)
            try:
                self.proc.wait(timeout=60)
            except subprocess.TimeoutExpired:
                pass
        if self.proc.poll() is None:
            self.proc.kill()
            self.proc.wait()
        self.console.close()
        self.overlay.unmount()


def nsd_config(addresses):
    lines = ["server:"] + [f"  ip-address: {a}" for a in addresses]
    lines += ["  port: 53", '  zonesdir: "/etc/nsd"', "  rrl-ratelimit: 0", "  rrl-whitelist-ratelimit: 0",
              "remote-control:", "  control-enable: no", "zone:", "  name: tz61.", '  zonefile: "tz61.zone"']
    return "\n".join(lines) + "\n"


ZONE = """$ORIGIN tz61.
$TTL 300
@ IN SOA a.master.tz61. hostmaster.tz61. ( {serial} 3600 600 86400 300 )
@ IN NS a.master.tz61.
a.master IN AAAA fd61:7a36:a::1
"""


def registry_routes():
    return {
        "explorer /api/registry/.meta": {"body": json.dumps({"Name": "registry", "Commit": COMMIT_E})},
        "master /api/git-db-state": {"body": json.dumps([
            {"type": "git", "uri": "https://git.tz61/infra/registry.git", "branch": "main", "commit": COMMIT_M}])},
    }


def gauges(text, name):
    """{labels text: value} of one metric family's samples."""
    found = {}
    for line in text.splitlines():
        m = re.match(rf"^{name}(\{{[^}}]*\}})? (\S+)$", line)
        if m:
            found[m.group(1) or ""] = float(m.group(2))
    return found


class PackageUnderSystemd(unittest.TestCase):
    @classmethod
    def setUpClass(cls):
        reason = cannot_run()
        if reason:
            raise RuntimeError(f"cannot run the package under systemd here: {reason}")
        cls.started = time.monotonic()
        unified_cgroups()
        cls.work = tempfile.mkdtemp(prefix="tz61-systemd-")
        cls.deb = package()
        cls.root = systemd_root()
        cls.prepare_seconds = time.monotonic() - cls.started
        # The package's dependencies go into the cached root's apt archive while
        # the machine's network is at hand; inside the booted container apt
        # installs from there, with no network.
        pkgdir = os.path.join(cls.work, "pkg")
        os.makedirs(pkgdir)
        shutil.copy(cls.deb, pkgdir)
        cls.deb_name = os.path.basename(cls.deb)
        nspawn_run(cls.root, "apt-get", "install", "-y", "-qq", "--download-only", f"/srv/pkg/{cls.deb_name}",
                   binds=[f"{pkgdir}:/srv/pkg"])
        cls.box = Container(cls.root, cls.work, [f"{pkgdir}:/srv/pkg", f"{SOURCE}/tests/support:/srv/support"])
        try:
            cls.box.wait_booted()
            cls.boot_seconds = time.monotonic() - cls.started
            cls.set_up_network()
        except BaseException:
            cls.box.stop()
            raise

    @classmethod
    def set_up_network(cls):
        box = cls.box
        hosts = [host for _, host in table()]
        extra = [EXPLORER[1], OVERLAY_SCRAPER, OUTSIDE_SCRAPER]
        adds = [f"ip -6 addr add {a}/128 dev lo nodad" if ":" in a else f"ip addr add {a}/32 dev lo"
                for a in hosts + extra]
        box.sh("ip link set lo up && " + " && ".join(adds))
        with open(os.path.join(box.merged, "etc/hosts"), "a") as f:
            f.write(f"{EXPLORER[1]} {EXPLORER[0]}\n")
        cls.serial = int(time.time()) - 60  # a serial is a time in seconds: published a minute ago
        box.write("/etc/nsd/nsd.conf", nsd_config(hosts))
        box.write("/etc/nsd/tz61.zone", ZONE.format(serial=cls.serial))
        box.sh("systemctl start nsd")
        deadline = time.monotonic() + 30
        while box.sh(f"python3 /srv/support/soa_serial.py {hosts[-1]}", check=False).stdout.strip() != str(cls.serial):
            if time.monotonic() > deadline:
                raise RuntimeError("NSD does not answer: " + box.sh("journalctl -u nsd --no-pager", check=False).stdout)
            time.sleep(0.2)
        box.write("/srv/routes.json", json.dumps(registry_routes()))
        box.sh("systemd-run --unit=registry-peer python3 /srv/support/http_peer.py "
               f"--listen explorer={EXPLORER[1]}:{EXPLORER[2]} --listen 'master=[{MASTER[0]}]:{MASTER[1]}' "
               "--routes /srv/routes.json --log /srv/peer.log")

    @classmethod
    def tearDownClass(cls):
        if hasattr(cls, "box"):
            cls.box.stop()
        shutil.rmtree(cls.work, ignore_errors=True)
        print(f"\nsystemd test: package and cached root ready after {cls.prepare_seconds:.1f} s, container booted "
              f"after {cls.boot_seconds:.1f} s, {time.monotonic() - cls.started:.1f} s in all", file=sys.stderr)

    def scrape(self, source=None, host="127.0.0.1", timeout=5):
        """(curl's status, body) of /metrics from inside the container."""
        interface = f"--interface {source} " if source else ""
        url = f"http://[{host}]:8001/metrics" if ":" in host else f"http://{host}:8001/metrics"
        done = self.box.sh(f"curl -sS -g -m {timeout} {interface}{url}", check=False, timeout=timeout + 10)
        return done.returncode, done.stdout

    def wait_for_round(self, limit=60):
        deadline = time.monotonic() + limit
        while True:
            status, text = self.scrape()
            done = gauges(text, "tz61_collection_last_completion_timestamp_seconds")
            commit = gauges(text, "tz61_dns_commit")
            if status == 0 and done and list(done.values())[0] > 0 and len(commit) == 2:
                return text
            if time.monotonic() > deadline:
                self.fail(f"no round completed within {limit} s: curl {status}\n{text[-2000:]}\n" +
                          self.box.sh("systemctl status tz61-stats --no-pager; journalctl -u tz61-stats "
                                      "--no-pager | tail -30", check=False).stdout)
            time.sleep(0.5)

    def filter_not_in_force(self, source, status):
        """Why a scrape from outside the allowed ranges was not dropped (dropped packets make curl
        time out, status 28), with systemd's own words where it said that it cannot filter."""
        deny = self.box.sh("systemctl show -P IPAddressDeny tz61-stats", check=False).stdout.strip()
        text = (f"a scrape from {source}, outside IPAddressAllow=, ended with curl status {status} instead of "
                f"timing out (28), although the unit sets IPAddressDeny={deny or '(nothing)'}")
        if not deny:
            return text
        journal = self.box.sh("journalctl -b --no-pager -o cat", check=False).stdout
        said = [line for line in journal.splitlines() if "BPF/cgroup firewalling" in line or "bpf-firewall" in line]
        return (text + ": the unit's IP filter is not in force in this container" +
                (f" (systemd: {said[0].strip()!r})" if said else "") +
                ". systemd filters IP traffic with BPF programs attached to cgroups, which a container nested "
                "in another (or one without CAP_BPF and the bpf system call) cannot do; run this test on a host "
                "or a virtual machine")

    def test_install_run_stop_purge(self):
        box = self.box
        box.sh(f"DEBIAN_FRONTEND=noninteractive apt-get install -y -qq /srv/pkg/{self.deb_name}",
               timeout=300)
        files = box.sh("dpkg -L tz61-stats").stdout.split()
        self.assertIn("/usr/bin/tz61-stats", files)
        # Installed, not enabled, not started: the service belongs on a tz61 host only.
        self.assertEqual(box.sh("systemctl is-enabled tz61-stats", check=False).stdout.strip(), "disabled")
        self.assertEqual(box.sh("systemctl is-active tz61-stats", check=False).stdout.strip(), "inactive")

        # The conffile's ARGS reach the command line.
        with open(os.path.join(box.merged, "etc/default/tz61-stats")) as f:
            conffile = f.read()
        box.write("/etc/default/tz61-stats", re.sub(r'(?m)^ARGS=""$', f'ARGS="--Refresh {REFRESH}s"', conffile))
        box.sh("systemctl enable --now tz61-stats")
        self.assertEqual(box.sh("systemctl is-enabled tz61-stats").stdout.strip(), "enabled")
        pid = box.sh("systemctl show -P MainPID tz61-stats").stdout.strip()
        cmdline = box.sh(f"tr '\\0' ' ' </proc/{pid}/cmdline").stdout.strip()
        self.assertEqual(cmdline, f"/usr/bin/tz61-stats --Refresh {REFRESH}s")

        text = self.wait_for_round()
        self.assertEqual(gauges(text, "tz61_collection_interval_seconds"), {"": REFRESH})
        # Every row of the table answers through the unit's IP filter with the zone's serial.
        valid = gauges(text, "tz61_dns_valid")
        self.assertEqual(len(valid), len(table()))
        bad = sorted(f"{labels} {v:g}" for labels, v in valid.items() if v != 0)
        self.assertEqual(bad[:3], [], f"{len(bad)} of {len(valid)} rows are not valid 0")
        soa = gauges(text, "tz61_dns_soa")
        self.assertEqual(set(soa.values()), {self.serial})
        # Both registry endpoints answered: the explorer by its name, the master at its
        # IPv6 address; their commits differ, so the mismatch is timed from 0.
        commit = gauges(text, "tz61_dns_commit")
        self.assertTrue(all(v >= 0 for v in commit.values()), commit)
        with open(os.path.join(box.merged, "srv/peer.log")) as f:
            peer = [json.loads(line) for line in f if line.strip()]
        self.assertEqual({e["listener"] for e in peer if e["event"] == "request"}, {"explorer", "master"})

        # Scrapers: loopback and the whole overlay get in, anything else does not.
        for source, host, allowed in [(None, "127.0.0.1", True), (None, "::1", True),
                                      (EXPLORER[1], EXPLORER[1], True), (OVERLAY_SCRAPER, OVERLAY_SCRAPER, True),
                                      (OUTSIDE_SCRAPER, OUTSIDE_SCRAPER, False)]:
            with self.subTest(scraper=source or host):
                status, body = self.scrape(source, host, timeout=3)
                if allowed:
                    self.assertEqual(status, 0)
                    self.assertIn("tz61_dns_valid", body)
                elif status != 28:
                    self.fail(self.filter_not_in_force(source, status))

        # The journal: nothing refused by the filter; warnings at priority 4, the
        # prefix taken off; info lines not among them.
        journal = box.sh("journalctl -u tz61-stats -o cat --no-pager").stdout
        self.assertNotIn("operation not permitted", journal)
        warnings = box.sh("journalctl -u tz61-stats -p warning -o json --no-pager").stdout.splitlines()
        entries = [json.loads(line) for line in warnings if line.strip()]
        messages = [e["MESSAGE"] for e in entries if e.get("_COMM") == "tz61-stats"]
        self.assertTrue(any('msg="DNS Commit Mismatch"' in m for m in messages), messages)
        self.assertTrue(all(m.startswith("time=") and "level=warning" in m for m in messages), messages)
        self.assertNotIn("TZ61 Stats Server Starting", "\n".join(messages))
        self.assertIn('level=info msg="TZ61 Stats Server Starting"', journal)

        # The orderly stop, well inside TimeoutStopSec.
        started = time.monotonic()
        box.sh("systemctl stop tz61-stats", timeout=STOP_TIMEOUT + 30)
        took = time.monotonic() - started
        self.assertLess(took, STOP_TIMEOUT)
        state = box.sh("systemctl show -P Result tz61-stats; systemctl show -P ExecMainStatus tz61-stats").stdout.split()
        self.assertEqual(state, ["success", "0"])
        journal = box.sh("journalctl -u tz61-stats -o cat --no-pager").stdout
        self.assertIn('msg="Server shutting down"', journal)
        print(f"\nsystemd test: stop took {took:.2f} s", file=sys.stderr)

        # Purge leaves nothing of the package behind.
        box.sh("DEBIAN_FRONTEND=noninteractive apt-get purge -y -qq tz61-stats", timeout=300)
        left = box.sh("for f in " + " ".join(files) + " /etc/default/tz61-stats "
                      "/etc/systemd/system/multi-user.target.wants/tz61-stats.service "
                      "/var/lib/systemd/deb-systemd-helper-enabled/tz61-stats.service.dsh-also "
                      "/var/lib/systemd/deb-systemd-helper-masked/tz61-stats.service "
                      "/var/lib/private/tz61-stats /var/lib/tz61-stats; do "
                      "[ -e \"$f\" ] && [ ! -d \"$f\" -o \"${f#/usr/share/doc/tz61-stats}\" != \"$f\" ] && echo \"$f\"; "
                      "done; ls /var/lib/dpkg/info/ | grep '^tz61-stats\\.' ; "
                      "find /etc /var/lib/systemd -name 'tz61-stats*' 2>/dev/null; true").stdout.split()
        self.assertEqual(left, [])
        self.assertNotEqual(box.sh("dpkg -s tz61-stats", check=False).returncode, 0)
        units = box.sh("systemctl list-unit-files --no-legend tz61-stats.service; "
                       "systemctl list-units --all --no-legend tz61-stats.service", check=False).stdout
        self.assertEqual(units.strip(), "")


if __name__ == "__main__":
    why = cannot_run()
    if why:
        sys.exit(f"cannot run the package under systemd here: {why}")
    enter_mount_namespace()
    unittest.main(verbosity=2)
