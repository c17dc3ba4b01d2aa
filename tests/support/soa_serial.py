#!/usr/bin/env python3
"""The serial that a DNS server answers for the SOA of tz61., for the scripts
that wait until NSD serves (tests/lab/lab.py, tests/support/table_nsd.sh).

Usage: soa_serial.py ADDRESS   prints the serial, or nothing without an answer
"""

import socket
import struct
import sys


def soa_serial(addr, timeout=0.5):
    """The serial of one SOA answer from addr (no port), or None."""
    family = socket.AF_INET6 if ":" in addr else socket.AF_INET
    query = struct.pack(">HHHHHH", 0x6c61, 0, 1, 0, 0, 0) + b"\x04tz61\x00" + struct.pack(">HH", 6, 1)
    with socket.socket(family, socket.SOCK_DGRAM) as s:
        s.settimeout(timeout)
        try:
            s.sendto(query, (addr, 53))
            data = s.recv(512)
        except OSError:
            return None
    if len(data) < len(query) or struct.unpack(">H", data[6:8])[0] != 1:
        return None

    def skip_name(p):
        while True:
            n = data[p]
            if n == 0:
                return p + 1
            if n & 0xC0 == 0xC0:
                return p + 2
            p += 1 + n

    # The answer follows the echoed question: owner, type, class, TTL, length,
    # then the SOA data: two names and the serial.
    try:
        pos = skip_name(len(query))
        if struct.unpack(">H", data[pos:pos + 2])[0] != 6:
            return None
        pos = skip_name(skip_name(pos + 10))
        return struct.unpack(">I", data[pos:pos + 4])[0]
    except (IndexError, struct.error):
        return None


if __name__ == "__main__":
    serial = soa_serial(sys.argv[1])
    if serial is not None:
        print(serial)
