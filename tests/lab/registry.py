#!/usr/bin/env python3
"""The lab's registry peers: the explorer and the master web services, each a
plain HTTP/1.1 server on its own address.

Usage: registry.py --explorer ADDR:PORT --master [ADDR]:PORT --control FILE --log FILE

The explorer answers GET /api/registry/.meta, the master GET /api/git-db-state;
other paths answer 404. What they answer comes from the control file, read
again at every request, so a test can switch them at run time:

  {"explorer": {"status": 200, "body": "{\\"Commit\\": \\"AB12\\"}"},
   "master":   {"status": 200, "body": "[...]"}}

A service without an entry answers 503 with an HTML page. Every request is
appended to the log as one JSON line: {"service", "path", "status", "time"}.
Prints "ready" on its own line once both servers listen; runs until killed.
"""

import argparse
import json
import socket
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer

PATHS = {"explorer": "/api/registry/.meta", "master": "/api/git-db-state"}
UNAVAILABLE = {"status": 503, "body": "<html><body>503 Service Unavailable</body></html>\n",
               "type": "text/html"}


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep stderr quiet
        pass

    def do_GET(self):
        service = self.server.service
        if self.path != PATHS[service]:
            self.answer({"status": 404, "body": "no such path\n", "type": "text/plain"})
            return
        self.answer(self.server.owner.route(service))

    def answer(self, route):
        status = int(route.get("status", 200))
        body = route.get("body", "").encode()
        self.server.owner.log({"service": self.server.service, "path": self.path, "status": status,
                               "time": time.time()})
        self.send_response(status)
        self.send_header("Content-Type", route.get("type", "application/json"))
        self.send_header("Content-Length", str(len(body)))
        self.end_headers()
        try:
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, owner, service, host, port):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.owner = owner
        self.service = service
        super().__init__((host, port), Handler)


class Registry:
    def __init__(self, control_path, log_path):
        self.control_path = control_path
        self.log_path = log_path
        self.lock = threading.Lock()

    def route(self, service):
        try:
            with open(self.control_path, encoding="utf-8") as f:
                return json.load(f).get(service) or UNAVAILABLE
        except (OSError, ValueError):
            return UNAVAILABLE

    def log(self, entry):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def split_address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--explorer", required=True)
    parser.add_argument("--master", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    registry = Registry(args.control, args.log)
    servers = [Server(registry, "explorer", *split_address(args.explorer)),
               Server(registry, "master", *split_address(args.master))]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
