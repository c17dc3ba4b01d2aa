"""A real Prometheus server scraping the service in the lab, and a small
recording forwarder between the two that notes which exposition format each
scrape asked for and got.

Prometheus is the Debian package's /usr/bin/prometheus. Without feature flags
it asks for the text format; with native histograms it asks for the
protocol-buffer format first.
"""

import http.client
import json
import os
import threading
import time
import urllib.parse
import urllib.request
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

READY_LIMIT = 30  # seconds for Prometheus to answer /-/ready

_FORWARDED = ("Accept", "Accept-Encoding", "User-Agent", "X-Prometheus-Scrape-Timeout-Seconds")


class _Forward(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):
        pass

    def do_GET(self):
        owner = self.server.owner
        headers = {name: self.headers[name] for name in _FORWARDED if self.headers[name] is not None}
        try:
            conn = http.client.HTTPConnection(*owner.target, timeout=10)
            conn.request("GET", self.path, headers=headers)
            response = conn.getresponse()
            body = response.read()
            status, reply = response.status, response.getheaders()
            conn.close()
        except OSError as error:
            owner.note({"path": self.path, "accept": headers.get("Accept"), "error": str(error)})
            self.send_error(502)
            return
        owner.note({"path": self.path, "accept": headers.get("Accept"),
                    "accept_encoding": headers.get("Accept-Encoding"), "status": status,
                    "content_type": response.getheader("Content-Type"),
                    "content_encoding": response.getheader("Content-Encoding"), "bytes": len(body)})
        self.send_response(status)
        for name, value in reply:
            if name.lower() not in ("content-length", "connection", "transfer-encoding", "date", "server"):
                self.send_header(name, value)
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        self.wfile.write(body)


class ScrapeRecorder:
    """Listens on 127.0.0.1:port and forwards every GET to target (host, port)."""

    def __init__(self, port, target):
        self.target = target
        self.lock = threading.Lock()
        self.scrapes = []
        self.server = ThreadingHTTPServer(("127.0.0.1", port), _Forward)
        self.server.daemon_threads = True
        self.server.owner = self
        self.thread = threading.Thread(target=self.server.serve_forever, daemon=True)
        self.thread.start()

    def note(self, entry):
        with self.lock:
            self.scrapes.append(entry)

    def seen(self):
        with self.lock:
            return list(self.scrapes)

    def close(self):
        self.server.shutdown()
        self.server.server_close()


class Prometheus:
    """One Prometheus process, started through lab.spawn() so that the lab
    stops it by its pid."""

    def __init__(self, lab, name, port, target=None, native_histograms=False, rules=(), scrape_itself=False,
                 interval="1s", consoles=None, external_url=None, config=None, host="127.0.0.1", listen=None,
                 wrapper=(), flags=()):
        """Scrapes `target` as job "tz61" every `interval`. rules: rule files to load (evaluated
        at the same interval); scrape_itself: also scrape its own metrics as job "prometheus", an
        unrelated job with up, process_* and promhttp_* series of its own; consoles: a directory of
        console templates served at /consoles/ (with an empty library directory); external_url:
        the address its links (and the alerts' runbook links) name. `config`: the whole
        configuration file's text instead (target, rules, scrape_itself and interval unused).
        It listens on host:port (or on `listen`, an address of Prometheus's own form, while the
        queries go to host:port); `wrapper`: a command line that runs it (nsenter into a network
        namespace of the lab's, say); `flags`: more command-line flags."""
        self.name = name
        self.host = host
        self.port = port
        work = lab.path(f"prometheus-{name}")
        os.mkdir(work)
        path = os.path.join(work, "prometheus.yml")
        with open(path, "w", encoding="utf-8") as f:
            if config is not None:
                f.write(config)
            else:
                f.write(f"global:\n  scrape_interval: {interval}\n  scrape_timeout: 1s\n"
                        f"  evaluation_interval: {interval}\n")
                if rules:
                    f.write("rule_files:\n" + "".join(f"  - '{rule}'\n" for rule in rules))
                f.write("scrape_configs:\n  - job_name: tz61\n    static_configs:\n"
                        f"      - targets: ['{target}']\n        labels: {{exporter: tz61-stats}}\n")
                if scrape_itself:
                    f.write("  - job_name: prometheus\n    static_configs:\n"
                            f"      - targets: ['127.0.0.1:{port}']\n")
        argv = [*wrapper, "prometheus", f"--config.file={path}", f"--storage.tsdb.path={work}/data",
                f"--web.listen-address={listen or f'{host}:{port}'}", "--log.level=warn", *flags]
        if native_histograms:
            argv.append("--enable-feature=native-histograms")
        if consoles:
            libraries = os.path.join(work, "console_libraries")
            os.mkdir(libraries)
            argv += [f"--web.console.templates={consoles}", f"--web.console.libraries={libraries}"]
        if external_url:
            argv.append(f"--web.external-url={external_url}")
        self.log_path = os.path.join(work, "prometheus.log")
        with open(self.log_path, "w", encoding="utf-8") as log:
            self.proc = lab.spawn(f"prometheus-{name}", argv, stdout=log, stderr=log)

    def _get(self, path, timeout=5):
        with urllib.request.urlopen(f"http://{self.host}:{self.port}{path}", timeout=timeout) as response:
            return response.status, response.read()

    def wait_ready(self):
        deadline = time.monotonic() + READY_LIMIT
        while True:
            try:
                if self._get("/-/ready")[0] == 200:
                    return
            except OSError:
                pass
            if self.proc.poll() is not None or time.monotonic() > deadline:
                raise RuntimeError(f"prometheus {self.name} not ready (status {self.proc.poll()}):\n"
                                   + self.log())
            time.sleep(0.2)

    def log(self):
        with open(self.log_path, encoding="utf-8", errors="replace") as f:
            return f.read()[-3000:]

    def query_range(self, expr, start, end, step=1):
        """Range query: [({label: value}, [float, ...])], sorted by labels."""
        _, body = self._get("/api/v1/query_range?" + urllib.parse.urlencode(
            {"query": expr, "start": f"{start:.3f}", "end": f"{end:.3f}", "step": step}))
        answer = json.loads(body)
        if answer.get("status") != "success":
            raise RuntimeError(f"query {expr!r}: {answer}")
        result = [(item["metric"], [float(v) for _, v in item["values"]]) for item in answer["data"]["result"]]
        return sorted(result, key=lambda item: sorted(item[0].items()))

    def rules(self):
        """The /api/v1/rules groups."""
        _, body = self._get("/api/v1/rules")
        return json.loads(body)["data"]["groups"]

    def query(self, expr):
        """Instant query: [({label: value}, float)], sorted by labels."""
        _, body = self._get("/api/v1/query?" + urllib.parse.urlencode({"query": expr}))
        answer = json.loads(body)
        if answer.get("status") != "success":
            raise RuntimeError(f"query {expr!r}: {answer}")
        data = answer["data"]
        if data["resultType"] == "scalar":
            return [({}, float(data["result"][1]))]
        result = [(item["metric"], float(item["value"][1])) for item in data["result"]]
        return sorted(result, key=lambda item: sorted(item[0].items()))
