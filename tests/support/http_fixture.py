#!/usr/bin/env python3
"""A scriptable HTTP/1.1 peer on loopback for the tests of the HTTP clients.

Usage: http_fixture.py --routes ROUTES.json --log REQUESTS.jsonl

Binds 127.0.0.1 on a free port, prints the port on a line of its own and
serves until its standard input is closed (or it is killed). The routes file
is read again at every request, so a test may rewrite it at any time. It maps
a path to what the path answers:

  {"status": 200, "body": "...", "headers": {"Name": "value"}}
      an ordinary answer (status defaults to 200, body to "")
  "body_hex": "..."  the body as hex digits, for bytes that JSON cannot carry
  "gzip": true       compress the body when the request accepts gzip
  "pad": N           N blanks before the body (large bodies, streamed)
  "redirects": N     the first N requests of the chain (?hop=0..N-1) answer
                     302 to the next hop; hop N gives the ordinary answer
  "hang": S          read the request and send nothing for S seconds
  "drip": {"length": L, "interval": S}
                     headers with Content-Length L, then one blank every S s

A path without a route answers 404. A request whose target is an absolute
URL (as a client sends it to a proxy) is answered by the route of the URL's
path. Every request is appended to the log as one JSON line:
{"target": ..., "path": ..., "client_port": ..., "headers": {lower-case: value}}.
"""

import argparse
import gzip
import json
import sys
import threading
import time
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep stderr quiet
        pass

    def do_GET(self):
        parts = urlsplit(self.path)
        self.server.record({
            "target": self.path,
            "path": parts.path,
            "client_port": self.client_address[1],
            "headers": {k.lower(): v for k, v in self.headers.items()},
        })
        route = self.server.routes().get(parts.path)
        if route is None:
            self.answer(404, b"no route\n", {"Content-Type": "text/plain"})
            return

        if "hang" in route:
            time.sleep(float(route["hang"]))
            self.close_connection = True
            return

        if "redirects" in route:
            hop = int(parse_qs(parts.query).get("hop", ["0"])[0])
            if hop < int(route["redirects"]):
                self.answer(302, b"", {"Location": f"{parts.path}?hop={hop + 1}"})
                return

        if "drip" in route:
            drip = route["drip"]
            self.send_response(200)
            self.send_header("Content-Type", "application/json")
            self.send_header("Content-Length", str(int(drip["length"])))
            self.end_headers()
            self.wfile.flush()
            try:
                for _ in range(int(drip["length"])):
                    time.sleep(float(drip["interval"]))
                    self.wfile.write(b" ")
                    self.wfile.flush()
            except OSError:
                pass
            self.close_connection = True
            return

        if "body_hex" in route:
            body = bytes.fromhex(route["body_hex"])
        else:
            body = route.get("body", "").encode()
        headers = dict(route.get("headers", {}))
        headers.setdefault("Content-Type", "application/json")
        pad = int(route.get("pad", 0))
        if route.get("gzip") and "gzip" in self.headers.get("Accept-Encoding", ""):
            body = gzip.compress(b" " * pad + body)
            pad = 0
            headers["Content-Encoding"] = "gzip"
        self.answer(int(route.get("status", 200)), body, headers, pad)

    def answer(self, status, body, headers, pad=0):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(pad + len(body)))
        self.end_headers()
        try:
            chunk = b" " * 65536
            while pad > 0:
                n = min(pad, len(chunk))
                self.wfile.write(chunk[:n])
                pad -= n
            self.wfile.write(body)
            self.wfile.flush()
        except OSError:
            self.close_connection = True


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, routes_path, log_path):
        super().__init__(("127.0.0.1", 0), Handler)
        self.routes_path = routes_path
        self.log_path = log_path
        self.lock = threading.Lock()

    def handle_error(self, request, client_address):
        # A client that drops a kept-alive connection is no fault.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def routes(self):
        try:
            with open(self.routes_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    args = parser.parse_args()

    server = Server(args.routes, args.log)
    threading.Thread(target=server.serve_forever, daemon=True).start()
    print(server.server_address[1], flush=True)
    # The test holds our standard input; when it goes, so do we.
    sys.stdin.read()
    server.shutdown()


if __name__ == "__main__":
    main()
