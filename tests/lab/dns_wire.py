"""The few pieces of the DNS wire format that the lab's and the benchmarks'
scripted DNS peers need to answer a query: names, records, an SOA record and
an answer that echoes the query's question."""

import struct


def encode_name(name):
    out = b""
    for label in name.rstrip(".").split("."):
        out += bytes([len(label)]) + label.encode()
    return out + b"\x00"


def record(rtype, rdata, ttl=300):
    # Owner: a pointer to the question name at offset 12.
    return b"\xc0\x0c" + struct.pack(">HHIH", rtype, 1, ttl, len(rdata)) + rdata


def soa_record(serial):
    rdata = encode_name("a.master.tz61.") + encode_name("hostmaster.tz61.")
    rdata += struct.pack(">IIIII", serial, 3600, 600, 86400, 300)
    return record(6, rdata)


def question_end(query):
    """Offset just past the question of a query, or None."""
    pos = 12
    while pos < len(query):
        n = query[pos]
        if n == 0:
            return pos + 5 if pos + 5 <= len(query) else None
        if n & 0xC0:
            return None
        pos += 1 + n
    return None


def response(query, answers, ident=None, additional=()):
    """An authoritative answer to `query` (its id unless `ident` is given, its
    RD flag and question), or None when the query cannot be read."""
    end = question_end(query)
    if len(query) < 12 or end is None:
        return None
    query_id, flags = struct.unpack(">HH", query[:4])
    flags = 0x8000 | 0x0400 | (flags & 0x0100)  # QR, AA, the query's RD
    header = struct.pack(">HHHHHH", query_id if ident is None else ident, flags, 1, len(answers), 0,
                         len(additional))
    return header + query[12:end] + b"".join(answers) + b"".join(additional)
