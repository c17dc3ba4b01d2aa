/*
 * Converts between DNS wire bytes and the probe's structures. ParseMessage copies the datagram
 * into the Message and moves one cursor through header, questions and the three record sections;
 * the first fault ends the walk and keeps the entries before it. Records hold offsets into that
 * copy, from which SoaSerial, Nsid and ReadNameText decode on demand. BuildQuery goes the other
 * way and writes a single SOA question. Get16 and Get32 check no bounds, so their callers first
 * test how many bytes remain.
 */
#include "dns/message.hpp"

#include <cstdio>

namespace tz61::dns {
namespace {

// A name may jump at most this often; a longer chain is taken for a loop.
// 127 labels is the most a 255-octet name can hold.
constexpr int kMaxPointerHops = 127;

// Most significant byte first: 01 02 gives 258. The caller guarantees that at + 1 is inside the
// span.
uint16_t Get16(std::span<const uint8_t> w, size_t at) { return static_cast<uint16_t>((w[at] << 8) | w[at + 1]); }

uint32_t Get32(std::span<const uint8_t> w, size_t at) {
  // Each byte is widened before the shift; as a plain int, a first byte of 0x80 or more would be
  // shifted into the sign bit.
  return (uint32_t{w[at]} << 24) | (uint32_t{w[at + 1]} << 16) | (uint32_t{w[at + 2]} << 8) | uint32_t{w[at + 3]};
}

void Put16(std::vector<uint8_t>& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v & 0xff));
}

// The standard presentation form: the bytes that mean something in a zone
// file are escaped with a backslash, the unprintable ones as \DDD.
void AppendLabelText(std::string& out, std::span<const uint8_t> label) {
  for (uint8_t c : label) {
    // An unescaped dot would read as a label separator, so a dot inside a label has to be marked.
    if (c == '.' || c == '\\' || c == '(' || c == ')' || c == ';') {
      out += '\\';
      out += static_cast<char>(c);
    } else if (c < 0x21 || c > 0x7e) {
      // Three digits, zero-padded: a space becomes \032 and byte 7 becomes \007.
      char buf[8];
      std::snprintf(buf, sizeof buf, "\\%03u", static_cast<unsigned>(c));
      out += buf;
    } else {
      out += static_cast<char>(c);
    }
  }
}

// Reads the name at `pos` and moves `pos` past it (past the first pointer
// where it jumps); its presentation text goes into `text` unless that is
// null (a name that is only checked and passed). Returns the fault text, or
// nothing on success.
std::optional<std::string> ReadName(std::span<const uint8_t> w, size_t& pos, std::string* text) {
  if (text != nullptr) text->clear();
  // The walk uses its own cursor; `pos` is written on success and keeps its old value on a fault.
  size_t p = pos;
  size_t after = 0;
  bool jumped = false;
  int hops = 0;
  size_t octets = 0;
  // Ends on any input: each round finishes, spends octets of the 255 allowed or uses up one of the
  // permitted hops.
  for (;;) {
    if (p >= w.size()) return "dns: overflow unpacking name";
    const uint8_t c = w[p];
    // The top two bits select the kind: 00 is a label of 0 to 63 bytes, 11 a pointer, and 01 and
    // 10 are refused.
    switch (c & 0xC0) {
      case 0x00: {
        if (c == 0) {
          if (!jumped) after = p + 1;
          // No text yet means the root name; otherwise the last label has already added its final
          // dot.
          if (text != nullptr && text->empty()) *text = ".";
          pos = after;
          return std::nullopt;
        }
        if (p + 1 + c > w.size()) return "dns: overflow unpacking name";
        octets += 1u + c;
        // The extra 1 is the root byte still to come. Labels of 63, 63, 63 and 61 bytes use 254
        // octets and pass with 255; a last label of 62 would make 256 and fail.
        if (octets + 1 > kMaxNameLength) return "dns: name too long";
        if (text != nullptr) {
          AppendLabelText(*text, w.subspan(p + 1, c));
          *text += '.';
        }
        p += 1u + c;
        break;
      }
      case 0xC0: {
        if (p + 1 >= w.size()) return "dns: overflow unpacking name";
        // The low 14 bits are an offset from the start of the message: C0 0C points to 12, the
        // first byte after the header.
        const size_t target = (static_cast<size_t>(c & 0x3F) << 8) | w[p + 1];
        if (!jumped) {
          // The first pointer alone fixes where reading resumes: one at offset 40 leaves `pos` at
          // 42, however far the chain goes on.
          after = p + 2;
          jumped = true;
        }
        if (target >= w.size()) return "dns: bad compression pointer";
        if (++hops > kMaxPointerHops) return "dns: too many compression pointers";
        p = target;
        break;
      }
      default:
        return "dns: bad label type";
    }
  }
}

// Checks the rdata of the types the probe reads.
std::optional<std::string> CheckRdata(std::span<const uint8_t> w, const Record& r) {
  // ReadRecord has already checked that the rdata lies inside the message, so `end` is a valid
  // bound.
  const size_t end = r.rdata_offset + r.rdata_length;
  if (r.type == kTypeSOA) {
    // The names' own labels must lie inside the rdata; their pointers may
    // reach back anywhere before its end.
    const std::span<const uint8_t> upto = w.first(end);
    size_t pos = r.rdata_offset;
    for (int i = 0; i < 2; ++i) {
      if (auto err = ReadName(upto, pos, nullptr)) {
        // Overflow here means that a name left the rdata, not necessarily the datagram, so it is
        // reported as bad rdata; other faults keep their text.
        return *err == "dns: overflow unpacking name" ? std::string("dns: bad rdata") : *err;
      }
    }
    // Exactly five 32-bit numbers must follow the two names: serial, refresh, retry, expire and
    // minimum.
    if (end - pos != 20) return "dns: bad rdata";
  } else if (r.type == kTypeOPT) {
    size_t pos = r.rdata_offset;
    while (pos < end) {
      // Each option starts with a two-byte code and a two-byte length. Empty rdata skips the loop
      // and is valid.
      if (end - pos < 4) return "dns: bad rdata";
      const size_t len = Get16(w, pos + 2);
      if (end - pos - 4 < len) return "dns: bad rdata";
      pos += 4 + len;
    }
  }
  return std::nullopt;
}

std::optional<std::string> ReadRecord(std::span<const uint8_t> w, size_t& pos, Record& r) {
  r.wire_offset = pos;
  if (auto err = ReadName(w, pos, &r.name)) return err;
  // Type, class, TTL and rdata length take 2 + 2 + 4 + 2 bytes. ReadName leaves `pos` at most at
  // the end, so the subtraction cannot wrap.
  if (w.size() - pos < 10) return "dns: overflow unpacking record";
  r.type = Get16(w, pos);
  r.klass = Get16(w, pos + 2);
  r.ttl = Get32(w, pos + 4);
  r.rdata_length = Get16(w, pos + 8);
  r.rdata_offset = pos + 10;
  if (w.size() - r.rdata_offset < r.rdata_length) return "dns: overflow unpacking rdata";
  // The next record starts where the stated length says, whatever the rdata holds.
  pos = r.rdata_offset + r.rdata_length;
  r.wire_length = pos - r.wire_offset;
  return CheckRdata(w, r);
}

}  // namespace

std::string HexText(std::span<const uint8_t> bytes) {
  static constexpr char kDigits[] = "0123456789abcdef";
  std::string out;
  out.reserve(bytes.size() * 2);
  for (uint8_t b : bytes) {
    out += kDigits[b >> 4];
    out += kDigits[b & 0x0f];
  }
  return out;
}

// For "tz61." the name is written as 04, the four letters and 00, which makes a query of 22 bytes.
Result<std::vector<uint8_t>> BuildQuery(uint16_t id, bool rd, std::string_view zone) {
  std::vector<uint8_t> out;
  // The header, the name (a length byte per label, the root's) and type and
  // class: one allocation per query.
  out.reserve(kHeaderSize + zone.size() + 2 + 4);
  Put16(out, id);
  out.push_back(rd ? 0x01 : 0x00);  // QR 0, OPCODE 0, AA 0, TC 0, RD
  out.push_back(0x00);              // RA, Z, AD, CD, RCODE all 0
  Put16(out, 1);                    // QDCOUNT
  Put16(out, 0);
  Put16(out, 0);
  Put16(out, 0);

  std::string_view rest = zone;
  // Has to come before back(), which is undefined on an empty string.
  if (rest.empty()) return Fail("dns: bad zone name \"\"");
  if (rest != ".") {
    // Drops one final dot; a second one, as in "a..", leaves an empty last label, which is
    // refused.
    if (rest.back() == '.') rest.remove_suffix(1);
    // Starts at 1 for the root byte, so the limit covers the complete encoded name.
    size_t octets = 1;
    while (true) {
      const size_t dot = rest.find('.');
      const std::string_view label = rest.substr(0, dot);
      if (label.empty() || label.size() > kMaxLabelLength)
        return Fail("dns: bad zone name \"" + std::string(zone) + "\"");
      octets += 1 + label.size();
      if (octets > kMaxNameLength) return Fail("dns: bad zone name \"" + std::string(zone) + "\"");
      out.push_back(static_cast<uint8_t>(label.size()));
      out.insert(out.end(), label.begin(), label.end());
      if (dot == std::string_view::npos) break;
      rest.remove_prefix(dot + 1);
    }
  }
  out.push_back(0);
  Put16(out, kTypeSOA);
  Put16(out, kClassIN);
  return out;
}

Message ParseMessage(std::span<const uint8_t> bytes) {
  Message m;
  m.wire.assign(bytes.begin(), bytes.end());
  // Parses the message's own copy, so that the offsets stored below index Message::wire.
  const std::span<const uint8_t> w(m.wire);
  if (w.size() < kHeaderSize) {
    m.error = "dns: overflow unpacking header";
    return m;
  }
  Header& h = m.header;
  h.id = Get16(w, 0);
  // For example, 0x85 here sets QR, AA and RD with opcode 0.
  const uint8_t b2 = w[2];
  const uint8_t b3 = w[3];
  h.qr = (b2 & 0x80) != 0;
  h.opcode = static_cast<uint8_t>((b2 >> 3) & 0x0f);
  h.aa = (b2 & 0x04) != 0;
  h.tc = (b2 & 0x02) != 0;
  h.rd = (b2 & 0x01) != 0;
  h.ra = (b3 & 0x80) != 0;
  h.z = (b3 & 0x40) != 0;
  h.ad = (b3 & 0x20) != 0;
  h.cd = (b3 & 0x10) != 0;
  h.rcode = static_cast<uint8_t>(b3 & 0x0f);
  // The counts are the sender's claims and reserve no memory; a bare header that claims 65535
  // questions fails at the first one.
  h.qdcount = Get16(w, 4);
  h.ancount = Get16(w, 6);
  h.nscount = Get16(w, 8);
  h.arcount = Get16(w, 10);
  m.has_header = true;

  size_t pos = kHeaderSize;
  for (unsigned i = 0; i < h.qdcount; ++i) {
    Question q;
    q.wire_offset = pos;
    if (auto err = ReadName(w, pos, &q.name)) {
      m.error = *err;
      return m;
    }
    if (w.size() - pos < 4) {
      m.error = "dns: overflow unpacking question";
      return m;
    }
    q.type = Get16(w, pos);
    q.klass = Get16(w, pos + 2);
    pos += 4;
    // Stored once it is complete, so a question cut off halfway does not appear in the result.
    m.question.push_back(std::move(q));
  }
  // In wire order, parallel to `counts`; the cursor runs on from one section into the next.
  std::vector<Record>* sections[] = {&m.answer, &m.authority, &m.additional};
  const uint16_t counts[] = {h.ancount, h.nscount, h.arcount};
  for (int s = 0; s < 3; ++s) {
    for (unsigned i = 0; i < counts[s]; ++i) {
      Record r;
      if (auto err = ReadRecord(w, pos, r)) {
        m.error = *err;
        return m;
      }
      // A stored record has passed the length and rdata checks, which is what lets the readers
      // below use its offsets.
      sections[s]->push_back(std::move(r));
    }
  }
  return m;
}

std::optional<std::string> ReadNameText(const Message& m, size_t& pos, size_t end) {
  if (end > m.wire.size() || pos >= end) return std::nullopt;
  std::string text;
  // Cutting the span at `end` bounds both the labels and the pointer targets.
  if (ReadName(std::span<const uint8_t>(m.wire).first(end), pos, &text)) return std::nullopt;
  return text;
}

// `soa` must be a record of `m`, since its offsets are applied to that message's wire. The two
// names are walked without building text, to find where the serial starts.
std::optional<uint32_t> SoaSerial(const Message& m, const Record& soa) {
  if (soa.type != kTypeSOA) return std::nullopt;
  const size_t end = soa.rdata_offset + soa.rdata_length;
  const std::span<const uint8_t> w = std::span<const uint8_t>(m.wire).first(end);
  size_t pos = soa.rdata_offset;
  for (int i = 0; i < 2; ++i) {
    if (ReadName(w, pos, nullptr)) return std::nullopt;
  }
  if (end - pos < 4) return std::nullopt;
  return Get32(w, pos);
}

// The result points into m.additional and is valid as long as that vector is alive and unchanged.
const Record* FindOpt(const Message& m) {
  for (auto r = m.additional.rbegin(); r != m.additional.rend(); ++r) {
    if (r->type == kTypeOPT) return &*r;
  }
  return nullptr;
}

std::string Nsid(const Message& m) {
  const Record* opt = FindOpt(m);
  if (opt == nullptr) return "";
  const std::span<const uint8_t> data = m.Rdata(*opt);
  std::string nsid;
  size_t pos = 0;
  while (data.size() - pos >= 4) {
    const uint16_t code = Get16(data, pos);
    const size_t len = Get16(data, pos + 2);
    // Ensures that `pos` never passes the end, which keeps the unsigned subtraction in the loop
    // condition from wrapping.
    if (data.size() - pos - 4 < len) break;
    // Option bytes 00 03 00 02 68 69 give "6869". An NSID of length zero gives the same empty text
    // as none at all.
    if (code == kOptionNSID) nsid = HexText(data.subspan(pos + 4, len));
    pos += 4 + len;
  }
  return nsid;
}

bool EndsInTsig(const Message& m) { return !m.additional.empty() && m.additional.back().type == kTypeTSIG; }

unsigned Rcode(const Message& m) {
  unsigned rcode = m.header.rcode;
  // The top byte of the OPT record's TTL holds the upper bits of the code: a TTL of 0x01000000
  // with a header code of 0 gives 16.
  if (const Record* opt = FindOpt(m)) rcode |= (opt->ttl >> 24) << 4;
  return rcode;
}

}  // namespace tz61::dns
