#!/usr/bin/env python3
"""DNS peers of the whole-service benchmarks: one UDP socket on port 53 per
address, each answering the SOA question of tz61. in its own way, every query
stamped with the kernel's receive time (SO_TIMESTAMPNS), so the benchmarks
see when a probe's datagram arrived, not when this script got round to it.

Usage: dns_peer.py --config CONFIG.json

  {"serial": 1700000000, "addresses": {"10.61.0.53": "answer", ...},
   "log": "/tmp/.../dns.jsonl", "queries": true, "round_gap": 0.01}

Behaviours:
  answer      one SOA record at once
  silent      nothing
  late        one SOA record 4.5 s after the query: past the prober's 4 s
  flood       datagrams with wrong ids, about 20,000 a second for 4.5 s, and
              never the right one
  flood_then  the same flood for 1 s, then the right answer
  oversized   a 1,200-byte answer (SOA plus padding records): a reader of
              512 bytes gets a cut message
  garbage     a datagram of the query's id followed by bytes that are no DNS
  short       5 bytes, shorter than a header
An address that should have no listener (ICMP port unreachable) is simply left
out of the configuration.

Log (JSON lines, flushed at least every 0.2 s):
  with "queries": {"q": addr, "t": kernel time, "id": query id} per query
  per flood:      {"flood": addr, "sent": wrong-id datagrams sent}
  always:         {"round": n, "t": first query's kernel time, "prev": queries
                  of the round before} when a query comes more than
                  "round_gap" seconds after the one before it
Prints "ready" once every socket is bound; runs until killed.
"""

import argparse
import json
import os
import selectors
import socket
import struct
import sys
import threading
import time

sys.path.insert(0, os.path.join(os.path.dirname(os.path.abspath(__file__)), "..", "tests", "lab"))
from dns_wire import encode_name, record, response, soa_record  # noqa: E402

SO_TIMESTAMPNS = getattr(socket, "SO_TIMESTAMPNS", 35)
LATE_DELAY = 4.5
FLOOD_TIME = 4.5
FLOOD_THEN_TIME = 1.0
FLOOD_BATCH = 20          # datagrams per flood and millisecond


class Peer:
    def __init__(self, config):
        self.serial = int(config["serial"])
        self.behaviours = dict(config["addresses"])
        self.log_queries = bool(config.get("queries", True))
        self.round_gap = float(config.get("round_gap", 0.5))
        self.log_file = open(config["log"], "a", encoding="utf-8")
        self.lock = threading.Lock()
        self.pending = []
        self.last_query = 0.0
        self.rounds = 0
        self.in_round = 0
        # [sock, peer, query, flood_until, answer_at, datagrams sent], under flood_lock
        self.floods = []
        self.flood_lock = threading.Condition()
        self.selector = selectors.DefaultSelector()
        for addr in self.behaviours:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_DGRAM)
            sock.setsockopt(socket.SOL_SOCKET, SO_TIMESTAMPNS, 1)
            sock.setsockopt(socket.SOL_SOCKET, socket.SO_RCVBUF, 1 << 20)
            sock.bind((addr, 53))
            self.selector.register(sock, selectors.EVENT_READ, addr)

    def emit(self, entry):
        with self.lock:
            self.pending.append(json.dumps(entry))

    def flusher(self):
        while True:
            time.sleep(0.2)
            with self.lock:
                lines, self.pending = self.pending, []
            if lines:
                self.log_file.write("\n".join(lines) + "\n")
                self.log_file.flush()

    def serve(self):
        cmsg_size = socket.CMSG_SPACE(16)
        while True:
            for key, _ in self.selector.select():
                sock, addr = key.fileobj, key.data
                while True:
                    try:
                        query, ancdata, _, peer = sock.recvmsg(4096, cmsg_size, socket.MSG_DONTWAIT)
                    except (BlockingIOError, InterruptedError):
                        break
                    except OSError:
                        break
                    stamp = time.time()
                    for level, kind, data in ancdata:
                        if level == socket.SOL_SOCKET and kind == SO_TIMESTAMPNS and len(data) >= 16:
                            sec, nsec = struct.unpack("qq", data[:16])
                            stamp = sec + nsec / 1e9
                    self.handle(sock, addr, query, peer, stamp)

    def handle(self, sock, addr, query, peer, stamp):
        if len(query) < 12:
            return
        ident = struct.unpack(">H", query[:2])[0]
        if stamp - self.last_query > self.round_gap:
            self.emit({"round": self.rounds, "t": stamp, "prev": self.in_round})
            self.rounds += 1
            self.in_round = 0
        self.in_round += 1
        self.last_query = max(self.last_query, stamp)
        if self.log_queries:
            self.emit({"q": addr, "t": stamp, "id": ident})

        behaviour = self.behaviours[addr]
        now = time.monotonic()
        if behaviour == "answer":
            self.send(sock, response(query, [soa_record(self.serial)], ident), peer)
        elif behaviour == "late":
            self.add_flood(sock, peer, query, now, now + LATE_DELAY)  # no flood, a late answer
        elif behaviour == "flood":
            self.add_flood(sock, peer, query, now + FLOOD_TIME, None)
        elif behaviour == "flood_then":
            self.add_flood(sock, peer, query, now + FLOOD_THEN_TIME, now + FLOOD_THEN_TIME)
        elif behaviour == "oversized":
            padding = [record(16, bytes([40]) + b"x" * 40) for _ in range(22)]  # TXT records
            self.send(sock, response(query, [soa_record(self.serial)], ident, padding), peer)
        elif behaviour == "garbage":
            # The query's id, then a header that promises 255 questions, then noise.
            self.send(sock, query[:2] + b"\x84\x00\x00\xff\x00\x01\x00\x00\x00\x00" + b"\xfe\xed" * 20, peer)
        elif behaviour == "short":
            self.send(sock, query[:2] + b"\x84\x00\x00", peer)
        # silent: nothing

    def add_flood(self, sock, peer, query, flood_until, answer_at):
        with self.flood_lock:
            self.floods.append([sock, peer, query, flood_until, answer_at, 0])
            self.flood_lock.notify()

    def flooder(self):
        """Sends the wrong-id datagrams and the delayed answers, one batch per
        flood and millisecond."""
        counter = 0
        while True:
            with self.flood_lock:
                while not self.floods:
                    self.flood_lock.wait()
                floods = list(self.floods)
            now = time.monotonic()
            done = []
            for flood in floods:
                sock, peer, query, flood_until, answer_at, _ = flood
                ident = struct.unpack(">H", query[:2])[0]
                if answer_at is not None and now >= answer_at:
                    self.send(sock, response(query, [soa_record(self.serial)], ident), peer)
                    done.append(flood)
                elif now < flood_until:
                    for _ in range(FLOOD_BATCH):
                        counter = counter % 0xFFFE + 1
                        self.send(sock, response(query, [soa_record(self.serial)], (ident + counter) & 0xFFFF),
                                  peer)
                    flood[5] += FLOOD_BATCH
                elif answer_at is None:
                    done.append(flood)
            if done:
                with self.flood_lock:
                    for flood in done:
                        if flood in self.floods:
                            self.floods.remove(flood)
                        if flood[5]:
                            self.emit({"flood": flood[0].getsockname()[0], "sent": flood[5]})
            time.sleep(0.001)

    @staticmethod
    def send(sock, message, peer):
        if message is None:
            return
        try:
            sock.sendto(message, peer)
        except OSError:
            pass  # the prober has gone (port unreachable) or the buffer is full


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        peer = Peer(json.load(f))
    threading.Thread(target=peer.flusher, daemon=True).start()
    threading.Thread(target=peer.flooder, daemon=True).start()
    print("ready", flush=True)
    try:
        peer.serve()
    except KeyboardInterrupt:
        pass
    sys.stdout.flush()
    os._exit(0)


if __name__ == "__main__":
    main()
