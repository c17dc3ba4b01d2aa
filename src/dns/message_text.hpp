#pragma once
// The presentation text of a DNS message, as the probe's log lines show an
// answer: the header and flag lines, then each section in the standard
// presentation form of its entries.

#include <string>

#include "dns/message.hpp"

namespace tz61::dns {

std::string OpcodeName(unsigned opcode);  // "QUERY", ..., "DSO", else the number
std::string RcodeName(unsigned rcode);    // "NOERROR", ..., "BADCOOKIE", else the number

// ";; opcode: ..., status: ..., id: N", the flags and counts line, then for
// each non-empty section an empty line, its heading and one line per entry;
// a record that the standard form cannot show (its rdata does not fit its
// type) in the unknown-record form of RFC 3597. Every line ends in a line
// feed. The counts are those of the entries held, so a partial message shows
// what was read. "<nil> MsgHdr" for a message without a whole header.
// The entries are written by ldns, opened at the first call; without it
// (missing, or lacking a function) by our own writer, see below.
std::string FormatMessage(const Message& m);

// The same text as written without ldns: the same standard names of types
// and classes and the same form of names and of A, AAAA, NS, CNAME, SOA and
// PTR records; any other record in the unknown-record form. Tests compare
// the two writers.
std::string FormatMessageWithoutLibrary(const Message& m);

}  // namespace tz61::dns
