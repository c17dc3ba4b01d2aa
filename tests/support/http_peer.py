#!/usr/bin/env python3
"""The scriptable HTTP/1.1 peer of the unit tests (through http_fixture.hpp),
the lab (the registry's explorer and master) and the benchmarks (their faults).

Usage: http_peer.py --listen [NAME=]ADDRESS:PORT [--listen ...] --routes ROUTES.json
                    --log LOG.jsonl [--until-input-ends]

Serves every listen address (IPv6 in brackets; port 0 picks a free one). Prints
"listen NAME BOUND" for each (NAME defaults to the address as given, BOUND is
the address with its port), then "ready"; serves until killed, or with
--until-input-ends until its standard input ends.

The routes file is read again at every request, so a test may rewrite it at
any time. It maps "PATH" or "NAME PATH" (that listener only, looked up first)
to what the path answers:

  {"status": 200, "body": "...", "headers": {"Name": "value"}}
      an ordinary answer on a kept-alive connection (status defaults to 200,
      body to "", Content-Type to application/json)
  "body_hex": "..."  the body as hex digits, for bytes that JSON cannot carry
  "gzip": true       compress the body when the request accepts gzip
  "pad": N           N blanks before the body (large bodies, streamed)
  "redirects": N     the first N requests of the chain (?hop=0..N-1) answer
                     302 to the next hop; hop N gives the ordinary answer
  "redirects": "loop"  302 to the same target, every time
  "hang": S          read the request and send nothing, until the client
                     closes or S seconds have passed
  "drip": {"length": L, "interval": S}
                     headers with Content-Length L, then one blank every S
                     seconds, until all L are sent or the client closes
  "bomb": S          Content-Encoding gzip, chunked: compressed zeros without
                     end (each compressed KiB expands to about 1 MiB), for S
                     seconds or until the client goes
  "close": true      after the answer close the connection without saying
                     so in a header (as a peer does whose idle time-out ran)
  "raw_hex": "..."   send these bytes as they are, then close
  "endless": {"hex": "...", "fill_hex": "...", "seconds": S}
                     send the bytes of "hex" as they are (a status line and
                     header, the start of a body), then the bytes of
                     "fill_hex" again and again, for S seconds or until the
                     client goes: framing that never reaches its end
  "then": {"after": S, "hex": "...", "close": true}
                     after the answer wait S seconds, then send these bytes
                     on the idle connection (a stray second answer, a 408),
                     and close it when "close" says so
  "reused": {ROUTE}  a request after the first on its connection is answered
                     by this route instead (a peer that drops kept-alive
                     connections: {"raw_hex": ""} closes without a byte)
  "tag": TEXT        written into the log entries of the route's requests

A path without a route answers 404. A request whose target is an absolute URL
(as a client sends it to a proxy) is answered by the route of the URL's path.

The log, one JSON line per event:
  {"event": "request", "listener", "target", "path", "client_port",
   "headers": {lower-case name: value}, "tag", "time"} once a request is read;
  {"event": "end", "listener", "path", "tag", "status", "sent": body bytes
   written (compressed bytes for gzip), "how": "all sent", "client closed",
   "gave up" or the error, "time"} once its answer has ended.
"""

import argparse
import gzip
import json
import select
import socket
import sys
import threading
import time
import zlib
from http.server import BaseHTTPRequestHandler, ThreadingHTTPServer
from urllib.parse import parse_qs, urlsplit

CHUNK = 1 << 16


class Handler(BaseHTTPRequestHandler):
    protocol_version = "HTTP/1.1"

    def log_message(self, format, *args):  # keep stderr quiet
        pass

    def setup(self):
        super().setup()
        self.answered = 0  # requests read on this connection

    def do_GET(self):
        parts = urlsplit(self.path)
        route = self.server.route(parts.path)
        if route is not None and self.answered > 0 and "reused" in route:
            route = route["reused"]
        self.answered += 1
        self.tag = None if route is None else route.get("tag")
        self.record("request", target=self.path, path=parts.path, client_port=self.client_address[1],
                    headers={k.lower(): v for k, v in self.headers.items()})
        self.status, self.sent = None, 0
        try:
            how = self.respond(parts, route)
        except OSError as e:
            how = type(e).__name__
            self.close_connection = True
        self.record("end", path=parts.path, status=self.status, sent=self.sent, how=how)

    def record(self, event, **fields):
        self.server.record(dict(event=event, listener=self.server.name, **fields, tag=self.tag, time=time.time()))

    def respond(self, parts, route):
        """Answers one request; returns how the answer ended."""
        if route is None:
            return self.answer(404, b"no route\n", {"Content-Type": "text/plain"})
        if "hang" in route:
            self.close_connection = True
            return "client closed" if self.closed_within(float(route["hang"])) else "gave up"
        redirects = route.get("redirects")
        if redirects == "loop":
            return self.answer(302, b"", {"Location": self.path})
        if redirects is not None:
            hop = int(parse_qs(parts.query).get("hop", ["0"])[0])
            if hop < int(redirects):
                return self.answer(302, b"", {"Location": f"{parts.path}?hop={hop + 1}"})
        if "raw_hex" in route:
            self.close_connection = True
            self.write(bytes.fromhex(route["raw_hex"]))
            return "all sent"
        if "endless" in route:
            return self.endless(route["endless"])
        if "drip" in route:
            return self.drip(int(route["drip"]["length"]), float(route["drip"]["interval"]))
        if "bomb" in route:
            return self.bomb(float(route["bomb"]))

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
        how = self.answer(int(route.get("status", 200)), body, headers, pad)
        if route.get("close"):
            self.close_connection = True
        if "then" in route:
            then = route["then"]
            time.sleep(float(then.get("after", 0)))
            self.wfile.write(bytes.fromhex(then.get("hex", "")))
            self.wfile.flush()
            if then.get("close"):
                self.close_connection = True
        return how

    def finish(self):
        super().finish()
        self.tag = None
        self.server.record(dict(event="closed", listener=self.server.name, client_port=self.client_address[1],
                                time=time.time()))

    def send_response(self, code, message=None):
        self.status = code
        super().send_response(code, message)

    def write(self, data):
        self.wfile.write(data)
        self.wfile.flush()
        self.sent += len(data)

    def answer(self, status, body, headers, pad=0):
        self.send_response(status)
        for name, value in headers.items():
            self.send_header(name, value)
        self.send_header("Content-Length", str(pad + len(body)))
        self.end_headers()
        blanks = b" " * CHUNK
        while self.sent < pad:
            self.write(blanks[:min(pad - self.sent, CHUNK)])
        self.write(body)
        return "all sent"

    def closed_within(self, seconds):
        """Waits up to `seconds` for the client to close; True if it did."""
        deadline = time.monotonic() + seconds
        while (left := deadline - time.monotonic()) > 0:
            readable, _, _ = select.select([self.connection], [], [], left)
            if readable and not self.connection.recv(CHUNK):
                return True
        return False

    def drip(self, length, interval):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Length", str(length))
        self.end_headers()
        self.wfile.flush()
        while self.sent < length:
            if self.closed_within(interval):
                return "client closed"
            self.write(b" ")
        return "all sent"

    def endless(self, framing):
        self.close_connection = True
        filler = bytes.fromhex(framing["fill_hex"])
        fill = filler * max(1, CHUNK // max(1, len(filler)))
        give_up = time.monotonic() + float(framing.get("seconds", 30))
        try:
            self.write(bytes.fromhex(framing.get("hex", "")))
            while time.monotonic() < give_up:
                self.write(fill)
        except OSError:
            return "client closed"
        return "gave up"

    def bomb(self, seconds):
        self.close_connection = True
        self.send_response(200)
        self.send_header("Content-Type", "application/json")
        self.send_header("Content-Encoding", "gzip")
        self.send_header("Transfer-Encoding", "chunked")
        self.end_headers()
        compressor = zlib.compressobj(9, zlib.DEFLATED, 31)
        zeros = b"\0" * (1 << 20)
        give_up = time.monotonic() + seconds
        while time.monotonic() < give_up:
            data = compressor.compress(zeros) + compressor.flush(zlib.Z_SYNC_FLUSH)
            if data:
                self.wfile.write(b"%x\r\n" % len(data))
                self.write(data)
                self.wfile.write(b"\r\n")
        return "gave up"


class Server(ThreadingHTTPServer):
    daemon_threads = True

    def __init__(self, name, host, port, peer):
        self.address_family = socket.AF_INET6 if ":" in host else socket.AF_INET
        self.name = name
        self.peer = peer
        super().__init__((host, port), Handler)

    def handle_error(self, request, client_address):
        # A client that drops a kept-alive connection is no fault.
        if not isinstance(sys.exc_info()[1], OSError):
            super().handle_error(request, client_address)

    def route(self, path):
        routes = self.peer.routes()
        return routes.get(f"{self.name} {path}", routes.get(path))

    def record(self, entry):
        self.peer.record(entry)

    def bound(self):
        host, port = self.server_address[:2]
        return f"[{host}]:{port}" if ":" in host else f"{host}:{port}"


class Peer:
    def __init__(self, routes_path, log_path):
        self.routes_path = routes_path
        self.log_path = log_path
        self.lock = threading.Lock()

    def routes(self):
        try:
            with open(self.routes_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def record(self, entry):
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")


def listen_address(text):
    """"[NAME=]HOST:PORT" as (name, host, port)."""
    name, _, address = text.rpartition("=")
    host, _, port = address.rpartition(":")
    return name or address, host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--listen", action="append", required=True, type=listen_address)
    parser.add_argument("--routes", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--until-input-ends", action="store_true")
    args = parser.parse_args()

    peer = Peer(args.routes, args.log)
    servers = [Server(name, host, port, peer) for name, host, port in args.listen]
    for server in servers:
        threading.Thread(target=server.serve_forever, daemon=True).start()
        print(f"listen {server.name} {server.bound()}")
    print("ready", flush=True)
    if args.until_input_ends:
        sys.stdin.read()
    else:
        threading.Event().wait()


if __name__ == "__main__":
    main()
