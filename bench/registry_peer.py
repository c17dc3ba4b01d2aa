#!/usr/bin/env python3
"""Registry peers that misbehave, for bench/registry_faults.py: the explorer
and the master web services on their built-in addresses, each switchable at
run time between a good answer and a fault.

Usage: registry_peer.py --explorer ADDR:PORT --master [ADDR]:PORT
                        --control FILE --log FILE --commit HEX

The control file, read at every request: {"explorer": BEHAVIOUR, "master": BEHAVIOUR}.
Behaviours:
  good      the commit, as the service expects it (kept-alive connection)
  hang      reads the request and sends nothing, until the client goes
  drip      headers with Content-Length 1,000, then one byte a second
  redirect  302 to the same path, every time (a redirect loop)
  huge      a 100 MiB body, sent as fast as the client reads
  bomb      Content-Encoding gzip, chunked: compressed zeros without end (each
            compressed KiB expands to about 1 MiB)
Every fault gives up by itself after 120 s.

Log (JSON lines): {"service", "behaviour", "event": "request", "t"} when a
request has been read, and {"service", "behaviour", "event": "end", "t",
"sent", "how"} when the connection ends ("client closed", "reset", ...), "sent"
being the body bytes written (compressed bytes for the bomb).
Prints "ready" once both listen; runs until killed.
"""

import argparse
import json
import socket
import threading
import time
import zlib

PATHS = {"explorer": "/api/registry/.meta", "master": "/api/git-db-state"}
FAULT_LIMIT = 120.0
HUGE = 100 << 20


class Peer:
    def __init__(self, control, log, commit):
        self.control = control
        self.log_path = log
        self.commit = commit
        self.lock = threading.Lock()

    def behaviour(self, service):
        try:
            with open(self.control, encoding="utf-8") as f:
                return json.load(f).get(service, "good")
        except (OSError, ValueError):
            return "good"

    def log(self, entry):
        entry["t"] = time.time()
        with self.lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def good_body(self, service):
        if service == "explorer":
            return json.dumps({"Name": "registry", "Commit": self.commit}).encode()
        return json.dumps([{"type": "git", "uri": "https://git.tz61/infra/registry.git", "branch": "main",
                            "commit": self.commit}]).encode()

    @staticmethod
    def listen(host, port):
        family = socket.AF_INET6 if ":" in host else socket.AF_INET
        listener = socket.socket(family, socket.SOCK_STREAM)
        listener.setsockopt(socket.SOL_SOCKET, socket.SO_REUSEADDR, 1)
        listener.bind((host, port))
        listener.listen(64)
        return listener

    def serve(self, service, listener):
        while True:
            conn, _ = listener.accept()
            threading.Thread(target=self.converse, args=(service, conn), daemon=True).start()

    def converse(self, service, conn):
        buffer = b""
        try:
            while True:
                while b"\r\n\r\n" not in buffer:
                    data = conn.recv(65536)
                    if not data:
                        return
                    buffer += data
                head, _, buffer = buffer.partition(b"\r\n\r\n")
                path = head.split(b" ")[1].decode() if b" " in head else "/"
                behaviour = self.behaviour(service)
                self.log({"service": service, "behaviour": behaviour, "event": "request", "path": path})
                if behaviour == "good":
                    body = self.good_body(service)
                    conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                                 + str(len(body)).encode() + b"\r\n\r\n" + body)
                    continue
                if behaviour == "redirect":
                    conn.sendall(b"HTTP/1.1 302 Found\r\nLocation: " + PATHS[service].encode()
                                 + b"\r\nContent-Length: 0\r\n\r\n")
                    continue
                sent, how = self.fault(behaviour, conn)
                self.log({"service": service, "behaviour": behaviour, "event": "end", "sent": sent, "how": how})
                return
        except OSError:
            return
        finally:
            conn.close()

    @staticmethod
    def fault(behaviour, conn):
        """Runs one faulty answer: (body bytes sent, how it ended)."""
        give_up = time.monotonic() + FAULT_LIMIT
        sent = 0
        try:
            if behaviour == "hang":
                conn.settimeout(FAULT_LIMIT)
                try:
                    while conn.recv(65536):
                        pass
                    return 0, "client closed"
                except socket.timeout:
                    return 0, "gave up"
            if behaviour == "drip":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: 1000\r\n\r\n")
                conn.settimeout(1.0)
                while sent < 1000 and time.monotonic() < give_up:
                    try:
                        if conn.recv(1) == b"":
                            return sent, "client closed"
                    except socket.timeout:
                        pass
                    conn.sendall(b" ")
                    sent += 1
                return sent, "gave up"
            if behaviour == "huge":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Length: "
                             + str(HUGE).encode() + b"\r\n\r\n")
                chunk = b" " * 65536
                while sent < HUGE and time.monotonic() < give_up:
                    conn.sendall(chunk)
                    sent += len(chunk)
                return sent, "all sent"
            if behaviour == "bomb":
                conn.sendall(b"HTTP/1.1 200 OK\r\nContent-Type: application/json\r\nContent-Encoding: gzip\r\n"
                             b"Transfer-Encoding: chunked\r\n\r\n")
                gz = zlib.compressobj(9, zlib.DEFLATED, 31)
                zeros = b"\0" * (1 << 20)
                while time.monotonic() < give_up:
                    data = gz.compress(zeros) + gz.flush(zlib.Z_SYNC_FLUSH)
                    if data:
                        conn.sendall(b"%x\r\n" % len(data) + data + b"\r\n")
                        sent += len(data)
                return sent, "gave up"
        except (BrokenPipeError, ConnectionResetError) as e:
            return sent, type(e).__name__
        except OSError as e:
            return sent, str(e)
        return sent, "unknown behaviour"


def split_address(text):
    host, _, port = text.rpartition(":")
    return host.strip("[]"), int(port)


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--explorer", required=True)
    parser.add_argument("--master", required=True)
    parser.add_argument("--control", required=True)
    parser.add_argument("--log", required=True)
    parser.add_argument("--commit", required=True)
    args = parser.parse_args()
    peer = Peer(args.control, args.log, args.commit)
    for service, address in (("explorer", args.explorer), ("master", args.master)):
        listener = peer.listen(*split_address(address))
        threading.Thread(target=peer.serve, args=(service, listener), daemon=True).start()
    print("ready", flush=True)
    threading.Event().wait()


if __name__ == "__main__":
    main()
