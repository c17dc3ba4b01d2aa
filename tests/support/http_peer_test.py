#!/usr/bin/env python3
"""http_peer.py as the lab and the benchmarks run it: named listeners with
routes of their own, and the faults, each ending as its log entry says. (The
ordinary answers, gzip, padding, redirect chains, hangs and drips against the
product's HTTP client are covered by tests/http_client/http_fetcher_test.cpp.)"""

import http.client
import json
import os
import socket
import subprocess
import sys
import tempfile
import time
import unittest
import zlib

PEER = os.path.join(os.path.dirname(os.path.abspath(__file__)), "http_peer.py")


class HttpPeerTest(unittest.TestCase):
    def setUp(self):
        self.dir = tempfile.TemporaryDirectory(prefix="tz61-http-peer-test.")
        self.routes = os.path.join(self.dir.name, "routes.json")
        self.log = os.path.join(self.dir.name, "log.jsonl")
        self.proc = subprocess.Popen(
            [sys.executable, PEER, "--listen", "explorer=127.0.0.1:0", "--listen", "master=[::1]:0",
             "--routes", self.routes, "--log", self.log, "--until-input-ends"],
            stdin=subprocess.PIPE, stdout=subprocess.PIPE, text=True)
        self.bound = {}
        for line in self.proc.stdout:
            if line.strip() == "ready":
                break
            _, name, address = line.split()
            host, _, port = address.rpartition(":")
            self.bound[name] = (host.strip("[]"), int(port))

    def tearDown(self):
        self.proc.stdin.close()  # the peer ends with its input
        self.proc.wait(10)
        self.proc.stdout.close()
        self.dir.cleanup()

    def set_routes(self, routes):
        with open(self.routes + ".new", "w", encoding="utf-8") as f:
            json.dump(routes, f)
        os.replace(self.routes + ".new", self.routes)

    def entries(self, event, wait=5.0):
        """The log's entries of one kind, once every request has its end."""
        deadline = time.monotonic() + wait
        while True:
            with open(self.log, encoding="utf-8") as f:
                log = [json.loads(line) for line in f if line.strip()]
            kinds = [e["event"] for e in log]
            if kinds.count("request") == kinds.count("end") or time.monotonic() > deadline:
                return [e for e in log if e["event"] == event]
            time.sleep(0.05)

    def get(self, name, path, timeout=5):
        conn = http.client.HTTPConnection(*self.bound[name], timeout=timeout)
        conn.request("GET", path)
        return conn, conn.getresponse()

    def test_routes_of_a_listener_come_before_the_shared_ones(self):
        self.set_routes({"explorer /api/registry/.meta": {"body": '{"Commit": "E"}', "tag": "good"},
                         "/api/registry/.meta": {"status": 503, "body": "shared"}})
        for name, status, body in (("explorer", 200, b'{"Commit": "E"}'), ("master", 503, b"shared")):
            conn, response = self.get(name, "/api/registry/.meta")
            self.assertEqual((response.status, response.read()), (status, body))
            conn.close()
        conn, response = self.get("explorer", "/elsewhere")
        self.assertEqual(response.status, 404)
        response.read()
        conn.close()
        requests = self.entries("request")
        self.assertEqual([(e["listener"], e["path"], e["tag"]) for e in requests],
                         [("explorer", "/api/registry/.meta", "good"), ("master", "/api/registry/.meta", None),
                          ("explorer", "/elsewhere", None)])
        ends = self.entries("end")
        self.assertEqual([(e["status"], e["sent"], e["how"]) for e in ends],
                         [(200, 15, "all sent"), (503, 6, "all sent"), (404, 9, "all sent")])

    def test_bytes_after_the_answer_on_the_idle_connection(self):
        stray = b"HTTP/1.1 200 OK\r\nContent-Length: 5\r\n\r\nstray"
        self.set_routes({"/kept": {"body": "asked", "then": {"after": 0.05, "hex": stray.hex()}},
                         "/closed": {"body": "asked", "then": {"after": 0.05, "hex": stray.hex(), "close": True}}})
        for path, closes in (("/kept", False), ("/closed", True)):
            with socket.create_connection(self.bound["explorer"], timeout=2) as s:
                s.sendall(f"GET {path} HTTP/1.1\r\nHost: x\r\n\r\n".encode())
                data = b""
                while not data.endswith(stray):
                    chunk = s.recv(4096)
                    self.assertTrue(chunk, path)
                    data += chunk
                self.assertTrue(data.split(b"\r\n\r\n", 1)[1].startswith(b"asked"), path)
                s.settimeout(0.3)
                if closes:
                    self.assertEqual(s.recv(1), b"", path)  # the peer closed after the bytes
                else:
                    with self.assertRaises(socket.timeout):
                        s.recv(1)  # still open, waiting for the next request

    def test_a_route_of_its_own_for_requests_on_a_reused_connection(self):
        self.set_routes({"/x": {"body": "first", "reused": {"raw_hex": ""}}})
        with socket.create_connection(self.bound["explorer"], timeout=2) as s:
            request = b"GET /x HTTP/1.1\r\nHost: x\r\n\r\n"
            s.sendall(request)
            data = b""
            while not data.endswith(b"first"):
                chunk = s.recv(4096)
                self.assertTrue(chunk)
                data += chunk
            s.sendall(request)
            self.assertEqual(s.recv(4096), b"")  # closed without a byte
        conn, response = self.get("explorer", "/x")  # a new connection: the route's own answer
        self.assertEqual(response.read(), b"first")
        conn.close()
        self.assertEqual(len(self.entries("request")), 3)

    def test_faults_end_as_logged(self):
        self.set_routes({
            "/hang": {"hang": 30, "tag": "hang"},
            "/drip": {"drip": {"length": 1000, "interval": 0.05}, "tag": "drip"},
            "/loop": {"redirects": "loop", "tag": "loop"},
            "/huge": {"pad": 64 << 20, "tag": "huge"},
            "/bomb": {"bomb": 30, "tag": "bomb"},
        })
        # Never answers: the client gives up and closes.
        conn = http.client.HTTPConnection(*self.bound["explorer"], timeout=0.3)
        conn.request("GET", "/hang")
        with self.assertRaises(socket.timeout):
            conn.getresponse()
        conn.close()
        # Drips: the client reads a few bytes and closes.
        conn, response = self.get("explorer", "/drip")
        self.assertEqual(response.getheader("Content-Length"), "1000")
        self.assertEqual(response.read(3), b"   ")
        conn.close()
        # Redirects to itself.
        conn, response = self.get("master", "/loop?x=1")
        self.assertEqual((response.status, response.getheader("Location")), (302, "/loop?x=1"))
        response.read()
        conn.close()
        # A large body and a gzip bomb, both cut off by the client.
        for path in ("/huge", "/bomb"):
            conn, response = self.get("explorer", path)
            data = response.read(4096)
            if path == "/bomb":
                self.assertEqual(response.getheader("Content-Encoding"), "gzip")
                self.assertEqual(zlib.decompressobj(31).decompress(data, 1 << 16), b"\0" * (1 << 16))
            conn.close()

        ends = {e["tag"]: e for e in self.entries("end", wait=10)}
        self.assertEqual(ends["hang"]["how"], "client closed")
        self.assertEqual(ends["drip"]["how"], "client closed")
        self.assertLess(ends["drip"]["sent"], 100)
        self.assertEqual((ends["loop"]["status"], ends["loop"]["how"]), (302, "all sent"))
        for tag in ("huge", "bomb"):
            self.assertIn(ends[tag]["how"], ("BrokenPipeError", "ConnectionResetError"), tag)
            self.assertGreater(ends[tag]["sent"], 0)
        self.assertLess(ends["huge"]["sent"], 64 << 20)
        for tag in ("hang", "drip", "huge", "bomb"):
            request = next(e for e in self.entries("request") if e["tag"] == tag)
            self.assertLess(ends[tag]["time"] - request["time"], 5, tag)


if __name__ == "__main__":
    unittest.main()
