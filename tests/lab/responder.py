#!/usr/bin/env python3
"""The lab's misbehaving DNS servers: one UDP socket on port 53 per address,
each answering the SOA question of tz61. in its own way.

Usage: responder.py --config CONFIG.json

The configuration names the serial of the answers, the addresses with their
behaviour, a control file and a query log:

  {"serial": 1700000000, "addresses": {"10.61.20.53": "silent", ...},
   "control": "/tmp/.../dns-control.json", "log": "/tmp/.../dns-queries.jsonl"}

Behaviours:
  answer   one SOA record at once
  silent   nothing at all
  third    one SOA record to every third query of the address (3rd, 6th, ...),
           nothing to the others: a prober that tries three times per round of
           collection gets its answer at the last try
  slow     one SOA record, sent 600 ms after the query came in
  cname    a single CNAME record instead of the SOA
  double   two answer records: the SOA and an NS record

The control file, read at every query, maps an address to a behaviour that
replaces its configured one ({"[fd61:7a36:d:1::53]": "silent"}), so a test can
switch a server between rounds. Every query is appended to the log as one JSON
line: {"addr", "behaviour", "count", "answered", "time"}.

Prints "ready" on its own line once every socket is bound; runs until killed.
"""

import argparse
import json
import selectors
import socket
import threading
import time

from dns_wire import encode_name, record, response, soa_record

SLOW_DELAY = 0.6


def answers_for(behaviour, serial):
    if behaviour == "cname":
        return [record(5, encode_name("elsewhere.tz61."))]
    if behaviour == "double":
        return [soa_record(serial), record(2, encode_name("a.master.tz61."))]
    return [soa_record(serial)]


class Responder:
    def __init__(self, config):
        self.serial = int(config["serial"])
        self.behaviours = dict(config["addresses"])
        self.control_path = config["control"]
        self.log_path = config["log"]
        self.counts = {addr: 0 for addr in self.behaviours}
        self.log_lock = threading.Lock()
        self.selector = selectors.DefaultSelector()
        for addr in self.behaviours:
            family = socket.AF_INET6 if ":" in addr else socket.AF_INET
            sock = socket.socket(family, socket.SOCK_DGRAM)
            sock.bind((addr, 53))
            self.selector.register(sock, selectors.EVENT_READ, addr)

    def overrides(self):
        try:
            with open(self.control_path, encoding="utf-8") as f:
                return json.load(f)
        except (OSError, ValueError):
            return {}

    def log(self, entry):
        with self.log_lock, open(self.log_path, "a", encoding="utf-8") as f:
            f.write(json.dumps(entry) + "\n")

    def serve(self):
        while True:
            for key, _ in self.selector.select():
                sock, addr = key.fileobj, key.data
                try:
                    query, peer = sock.recvfrom(512)
                except OSError:
                    continue
                self.handle(sock, addr, query, peer)

    def handle(self, sock, addr, query, peer):
        behaviour = self.overrides().get(addr, self.behaviours[addr])
        self.counts[addr] += 1
        count = self.counts[addr]
        answer = behaviour != "silent" and not (behaviour == "third" and count % 3 != 0)
        self.log({"addr": addr, "behaviour": behaviour, "count": count, "answered": answer,
                  "time": time.time()})
        if not answer:
            return
        message = response(query, answers_for(behaviour, self.serial))
        if message is None:
            return
        if behaviour == "slow":
            threading.Timer(SLOW_DELAY, self.send, (sock, message, peer)).start()
        else:
            self.send(sock, message, peer)

    @staticmethod
    def send(sock, message, peer):
        try:
            sock.sendto(message, peer)
        except OSError:
            pass


def main():
    parser = argparse.ArgumentParser()
    parser.add_argument("--config", required=True)
    args = parser.parse_args()
    with open(args.config, encoding="utf-8") as f:
        responder = Responder(json.load(f))
    print("ready", flush=True)
    responder.serve()


if __name__ == "__main__":
    main()
