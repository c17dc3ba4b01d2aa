"""Several vantage points on the lab (tests/lab/lab.py): the lab's servers stay
in the caller's network namespace (the servers' side), and each vantage point
is a network namespace of its own, joined to the servers' side by a link with
a delay of its own (tests/lab/link.py), with

- one or more exporters, listening on the vantage point's link address
  (172.31.61.{4i+2}, ports from EXPORTER_PORT), so every exporter is an
  instance of its own;
- its own Prometheus on that address (port PROMETHEUS_PORT), scraping its
  exporters as job "tz61" with the external label vantage=NAME, and sending
  what it scrapes by remote write to the central Prometheus (its receiver on
  CENTRAL_PORT on the servers' side, reached through the link).

Central(lab) is that central Prometheus, with its remote-write receiver on:
the exporters' series arrive with their own job and instance and the vantage
point's label, and with the staleness markers of the vantage point's scrapes,
so a series that ends there ends at the centre at once too.

Everything is started through lab.spawn(), so the lab stops it by its pid.
"""

import json
import os
import sys
import time

HERE = os.path.dirname(os.path.abspath(__file__))
sys.path.insert(0, HERE)
sys.path.insert(0, os.path.join(HERE, "..", "process"))

import link  # noqa: E402
import netns  # noqa: E402
from prometheus import Prometheus  # noqa: E402

LINK = os.path.join(HERE, "link.py")
EXPORTER_PORT = 18301
PROMETHEUS_PORT = 19391
CENTRAL_PORT = 19392
NAMESPACE_LIMIT = 10  # seconds for a namespace holder to enter its namespace


class VantagePoint:
    def __init__(self, lab, index, name, delay_ms, exporters=1, refresh="16s", interval="2s"):
        self.lab = lab
        self.index = index
        self.name = name
        self.delay_ms = delay_ms
        self.refresh = refresh
        self.interval = interval
        (self.servers_addr, self.addr), _ = link.addresses(index)
        self.control = lab.path(f"link-{name}.json")
        self.ports = [EXPORTER_PORT + i for i in range(exporters)]
        self.services = []
        self.prometheus = None
        self.holder = None

    @property
    def wrapper(self):
        return ["nsenter", f"--net=/proc/{self.holder.pid}/ns/net"]

    @property
    def instances(self):
        return [f"{self.addr}:{port}" for port in self.ports]

    def start(self):
        # A process that only holds the namespace: the link, the exporters and
        # Prometheus enter it through /proc/PID/ns/net.
        self.holder = self.lab.spawn(f"netns-{self.name}", ["unshare", "--net", "sleep", "infinity"])
        ours = os.readlink("/proc/self/ns/net")
        deadline = time.monotonic() + NAMESPACE_LIMIT
        while True:
            try:
                if os.readlink(f"/proc/{self.holder.pid}/ns/net") != ours:
                    break
            except OSError:
                pass
            if time.monotonic() > deadline or self.holder.poll() is not None:
                raise RuntimeError(f"vantage point {self.name}: no namespace of its own")
            time.sleep(0.02)
        self.set_drop([])
        self.lab.spawn_peer(f"link-{self.name}", [sys.executable, LINK, f"tzv{self.index}", str(self.holder.pid),
                                                  str(self.index), str(self.delay_ms), self.control])
        for port in self.ports:
            self.start_exporter(port)
        for port in self.ports:
            netns.wait_http(f"http://{self.addr}:{port}/metrics")
        targets = ", ".join(f"'{instance}'" for instance in self.instances)
        config = (f"global:\n  scrape_interval: {self.interval}\n  scrape_timeout: 1s\n"
                  f"  evaluation_interval: {self.interval}\n  external_labels: {{vantage: {self.name}}}\n"
                  "scrape_configs:\n  - job_name: tz61\n    static_configs:\n"
                  f"      - targets: [{targets}]\n        labels: {{exporter: tz61-stats}}\n"
                  f"remote_write:\n  - url: http://{self.servers_addr}:{CENTRAL_PORT}/api/v1/write\n"
                  # Batches go out within a second: the lab's phases are short.
                  "    queue_config: {batch_send_deadline: 1s}\n")
        self.prometheus = Prometheus(self.lab, f"vantage-{self.name}", PROMETHEUS_PORT, config=config, host=self.addr,
                                     wrapper=self.wrapper)
        return self

    def start_exporter(self, port):
        service = netns.Service("--Refresh", self.refresh, "--BindAddress", f"{self.addr}:{port}",
                                "--LogLevel", "error", wrapper=self.wrapper)
        self.services.append(service)
        return service

    def set_drop(self, addresses):
        """The link drops the packets to these servers' addresses from now on (none: [])."""
        tmp = self.control + ".tmp"
        with open(tmp, "w", encoding="utf-8") as f:
            json.dump({"drop": list(addresses)}, f)
        os.replace(tmp, self.control)

    def close(self):
        for service in self.services:
            service.close()


class Central(Prometheus):
    """The central Prometheus on the servers' side: no scrapes of its own, a remote-write receiver on
    every address (the links' servers' ends among them), `rules` evaluated every `interval`;
    `consoles` and `external_url` as for Prometheus."""

    def __init__(self, lab, interval="2s", rules=(), consoles=None, external_url=None):
        config = f"global:\n  evaluation_interval: {interval}\n"
        if rules:
            config += "rule_files:\n" + "".join(f"  - '{path}'\n" for path in rules)
        super().__init__(lab, "central", CENTRAL_PORT, config=config, listen=f":{CENTRAL_PORT}",
                         flags=["--web.enable-remote-write-receiver"], consoles=consoles, external_url=external_url)
