#include "support/dns_responder.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <map>
#include <queue>

namespace tz61::testing {
namespace {

// Network byte order, high byte first: 0x1234 is appended as 0x12, 0x34.
void Put16(Bytes& out, uint16_t v) {
  out.push_back(static_cast<uint8_t>(v >> 8));
  out.push_back(static_cast<uint8_t>(v));
}

void Put32(Bytes& out, uint32_t v) {
  Put16(out, static_cast<uint16_t>(v >> 16));
  Put16(out, static_cast<uint16_t>(v));
}

void Append(Bytes& out, const Bytes& more) { out.insert(out.end(), more.begin(), more.end()); }

constexpr uint16_t kSOA = 6, kNS = 2, kCNAME = 5, kNULL = 10, kTXT = 16, kOPT = 41, kTSIG = 250;
constexpr size_t kHeaderBytes = 12;
constexpr uint16_t kIN = 1, kANY = 255;

// Falls back to a fixed name when the question can't be parsed, so that a behaviour can still
// build its records.
std::string QName(const Bytes& query) {
  const QueryInfo q = ReadQuery(query);
  return q.ok ? q.qname : std::string("tz61.");
}

// Wraps a message builder as a behaviour that sends one datagram at once and ignores the query's
// running number.
Behaviour Fixed(std::function<DnsMessage(const Bytes& query)> make) {
  return [make = std::move(make)](const Bytes& query, int) {
    Reply r;
    r.datagrams.push_back(make(query).Encode());
    return r;
  };
}

// The responder's own parse of a bind address; literal only.
bool ParseBind(std::string_view addr, sockaddr_storage& ss, socklen_t& len) {
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (!addr.empty() && addr.front() == '[') {
    // In "[::1]:5300" the match is at 4, so the host is the three characters from 1 and the port
    // starts at 6. The brackets are what marks an address as IPv6.
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return false;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    v6 = true;
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return false;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned p = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), p);
  // An empty port, trailing characters or a number above 65535 are refused. Port 0 passes, and the
  // kernel then picks a free one at bind.
  if (ec != std::errc() || end != port.data() + port.size() || p > 65535) return false;
  ss = {};
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ss);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(p));
    len = sizeof *sa;
    return ::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) == 1;
  }
  auto* sa = reinterpret_cast<sockaddr_in*>(&ss);
  sa->sin_family = AF_INET;
  sa->sin_port = htons(static_cast<uint16_t>(p));
  len = sizeof *sa;
  return ::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) == 1;
}

}  // namespace

// --- Wire builders -----------------------------------------------------

Bytes EncodeName(std::string_view name) {
  // Each label is preceded by its length and a zero byte ends the name: "tz61." becomes 4, t, z,
  // 6, 1, 0. The final dot makes no difference, and "" or "." gives the single zero of the root.
  Bytes out;
  while (!name.empty() && name != ".") {
    const size_t dot = name.find('.');
    const std::string_view label = name.substr(0, dot);
    out.push_back(static_cast<uint8_t>(label.size()));
    out.insert(out.end(), label.begin(), label.end());
    if (dot == std::string_view::npos) break;
    name.remove_prefix(dot + 1);
  }
  out.push_back(0);
  return out;
}

// Names are written out in full, without compression, so a record's bytes don't depend on where it
// lands in a message.
Bytes RawRecord(std::string_view owner, uint16_t type, uint16_t klass, uint32_t ttl, const Bytes& rdata) {
  Bytes out = EncodeName(owner);
  Put16(out, type);
  Put16(out, klass);
  Put32(out, ttl);
  Put16(out, static_cast<uint16_t>(rdata.size()));
  Append(out, rdata);
  return out;
}

Bytes SoaRecord(std::string_view owner, uint32_t serial, uint32_t ttl) {
  Bytes rdata = EncodeName("a.master.tz61.");
  Append(rdata, EncodeName("hostmaster.tz61."));
  Put32(rdata, serial);
  Put32(rdata, 7200);     // refresh
  Put32(rdata, 3600);     // retry
  Put32(rdata, 1209600);  // expire
  Put32(rdata, 300);      // minimum
  return RawRecord(owner, kSOA, kIN, ttl, rdata);
}

Bytes CnameRecord(std::string_view owner, std::string_view target, uint32_t ttl) {
  return RawRecord(owner, kCNAME, kIN, ttl, EncodeName(target));
}

Bytes NsRecord(std::string_view owner, std::string_view target, uint32_t ttl) {
  return RawRecord(owner, kNS, kIN, ttl, EncodeName(target));
}

// An OPT record reuses the class field for the sender's UDP payload size. The zero TTL stands for
// no extended rcode, version 0 and no flags.
Bytes OptRecord(const std::vector<std::pair<uint16_t, Bytes>>& options, uint16_t udp_size) {
  Bytes rdata;
  for (const auto& [code, data] : options) {
    Put16(rdata, code);
    Put16(rdata, static_cast<uint16_t>(data.size()));
    Append(rdata, data);
  }
  return RawRecord(".", kOPT, udp_size, 0, rdata);
}

Bytes TsigRecord(std::string_view key, uint16_t original_id) {
  Bytes rdata = EncodeName("hmac-sha256.");
  // The upper 16 bits of the signing time; the next call adds the lower 32.
  Put16(rdata, 0);
  Put32(rdata, 1'700'000'000);  // time signed, 48 bits
  Put16(rdata, 300);            // fudge
  Put16(rdata, 32);             // MAC size
  // No MAC is computed: the record has the layout of a signature, but the field is just filled
  // with zeros.
  rdata.insert(rdata.end(), 32, 0);
  Put16(rdata, original_id);
  Put16(rdata, 0);  // error
  Put16(rdata, 0);  // other length
  return RawRecord(key, kTSIG, kANY, 0, rdata);
}

// Fills the result as far as the query can be read and sets `ok` last. A query with a full header
// but a broken question therefore still yields its id and RD bit, which AnswerTo copies.
QueryInfo ReadQuery(std::span<const uint8_t> q) {
  QueryInfo info;
  if (q.size() < 12) return info;
  info.id = static_cast<uint16_t>((q[0] << 8) | q[1]);
  info.flags_hi = q[2];
  info.flags_lo = q[3];
  info.rd = (q[2] & 0x01) != 0;
  size_t pos = 12;
  while (pos < q.size() && q[pos] != 0) {
    const size_t len = q[pos];
    // A length above 63 is no plain label, which also rules out compression pointers. The second
    // test keeps the label inside the datagram.
    if (len > 63 || pos + 1 + len > q.size()) return info;
    info.qname.append(reinterpret_cast<const char*>(q.data() + pos + 1), len);
    info.qname += '.';
    pos += 1 + len;
  }
  // Needs the name's zero byte, two bytes of type and two of class. A name that runs to the end
  // without its zero byte fails here too. For tz61. the zero is at 17, and 17 + 5 = 22 is the size
  // of the smallest query that passes.
  if (pos + 5 > q.size()) return info;
  if (info.qname.empty()) info.qname = ".";
  info.qtype = static_cast<uint16_t>((q[pos + 1] << 8) | q[pos + 2]);
  info.qclass = static_cast<uint16_t>((q[pos + 3] << 8) | q[pos + 4]);
  // Kept as raw bytes, so that an answer repeats the question exactly, letter case included.
  info.question.assign(q.begin() + 12, q.begin() + static_cast<std::ptrdiff_t>(pos + 5));
  info.ok = true;
  return info;
}

// Starts a reply with the query's id, RD bit and question, marked authoritative. With an
// unreadable question the section stays empty, and Encode then writes a question count of 0.
DnsMessage DnsMessage::AnswerTo(std::span<const uint8_t> query) {
  const QueryInfo q = ReadQuery(query);
  DnsMessage m;
  m.id = q.id;
  m.aa = true;
  m.rd = q.rd;
  if (q.ok) m.question.push_back(q.question);
  return m;
}

Bytes DnsMessage::Encode() const {
  Bytes out;
  Put16(out, id);
  // For example, a response with AA and RD set and opcode 0 gives 0x80 | 0x04 | 0x01 = 0x85.
  out.push_back(static_cast<uint8_t>((qr ? 0x80 : 0) | ((opcode & 0x0f) << 3) | (aa ? 0x04 : 0) | (tc ? 0x02 : 0) |
                                     (rd ? 0x01 : 0)));
  out.push_back(static_cast<uint8_t>((ra ? 0x80 : 0) | (ad ? 0x20 : 0) | (cd ? 0x10 : 0) | (rcode & 0x0f)));
  // A count that is set replaces the real one, so a message can claim more or fewer records than
  // it carries. Otherwise each entry of a section counts as one record and must hold exactly one.
  Put16(out, qdcount.value_or(static_cast<uint16_t>(question.size())));
  Put16(out, ancount.value_or(static_cast<uint16_t>(answer.size())));
  Put16(out, nscount.value_or(static_cast<uint16_t>(authority.size())));
  Put16(out, arcount.value_or(static_cast<uint16_t>(additional.size())));
  for (const auto* section : {&question, &answer, &authority, &additional}) {
    for (const Bytes& entry : *section) Append(out, entry);
  }
  return out;
}

// --- Canned behaviours ---------------------------------------------------

namespace behave {

namespace {

enum class Section { kAnswer, kAuthority };

// One SOA record in `section`, with `rcode`; authoritative unless it fails.
Behaviour SoaAnswer(uint32_t serial, uint8_t rcode, Section section) {
  return Fixed([=](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.rcode = rcode;
    // AA is kept for success (0) and for a name that doesn't exist (3); SERVFAIL (2) clears it.
    m.aa = rcode == 0 || rcode == 3;
    (section == Section::kAnswer ? m.answer : m.authority).push_back(SoaRecord(QName(q), serial));
    return m;
  });
}

}  // namespace

Behaviour Soa(uint32_t serial) { return SoaAnswer(serial, 0, Section::kAnswer); }
// A negative answer carries its SOA in the authority section; the answer section stays empty.
Behaviour NxDomain(uint32_t serial) { return SoaAnswer(serial, 3, Section::kAuthority); }
Behaviour NoData(uint32_t serial) { return SoaAnswer(serial, 0, Section::kAuthority); }
// The answer section looks just like a good one, so a client that skips the rcode would pick up
// the serial.
Behaviour ServFailWithSoa(uint32_t serial) { return SoaAnswer(serial, 2, Section::kAnswer); }

Behaviour Refused() {
  return Fixed([](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.rcode = 5;
    m.aa = false;
    return m;
  });
}

Behaviour TwoAnswers(uint32_t serial) {
  return Fixed([serial](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(SoaRecord(QName(q), serial));
    m.answer.push_back(NsRecord(QName(q), "a.master.tz61."));
    return m;
  });
}

Behaviour Cname(std::string_view target) {
  // The target is copied into the lambda because the behaviour can outlive the characters the view
  // points to.
  return Fixed([t = std::string(target)](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(CnameRecord(QName(q), t));
    return m;
  });
}

// Without a serial the message has TC set and no records.
Behaviour Truncated(std::optional<uint32_t> serial) {
  return Fixed([serial](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.tc = true;
    if (serial) m.answer.push_back(SoaRecord(QName(q), *serial));
    return m;
  });
}

Behaviour HeaderOnly(size_t bytes) {
  return [bytes](const Bytes& q, int) {
    Bytes b(bytes, 0);
    // Bounded by both sizes, since the reply or the query may have less than the two id bytes.
    for (size_t i = 0; i < std::min({size_t{2}, bytes, q.size()}); ++i) b[i] = q[i];
    // Sets the QR bit, so the datagram passes for a response although, with 5 bytes, it ends
    // before the 12-byte header does.
    if (bytes > 2) b[2] = 0x80;
    return Reply{{b}};
  };
}

Behaviour Garbage() {
  return Fixed([](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    Bytes cut = SoaRecord(QName(q), 1);
    // The message still counts one answer, but for tz61. that record stops after 6 + 5 = 11 bytes,
    // inside its TTL.
    cut.resize(EncodeName(QName(q)).size() + 5);  // owner, type, class, one TTL byte
    m.answer.push_back(cut);
    return m;
  });
}

Behaviour WrongIdThenRight(uint32_t serial, std::chrono::milliseconds gap) {
  return [serial, gap](const Bytes& q, int) {
    DnsMessage right = DnsMessage::AnswerTo(q);
    right.answer.push_back(SoaRecord(QName(q), serial));
    DnsMessage wrong = right;
    // XOR with a nonzero constant can't give back the same id: 0x1234 becomes 0x486e. The serial
    // is shifted as well, so a client that takes the wrong datagram shows it.
    wrong.id = static_cast<uint16_t>(right.id ^ 0x5a5a);
    wrong.answer = {SoaRecord(QName(q), serial + 1000)};
    return Reply{{wrong.Encode(), right.Encode()}, std::chrono::milliseconds(0), gap};
  };
}

Behaviour SignedSoa(uint32_t serial) {
  return Fixed([serial](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(SoaRecord(QName(q), serial));
    // TSIG has to be the last record of the additional section; anything added must go before it.
    m.additional.push_back(TsigRecord("probe-key.", m.id));
    return m;
  });
}

Behaviour SoaWithNsid(uint32_t serial, std::vector<Bytes> nsids) {
  return Fixed([serial, nsids = std::move(nsids)](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(SoaRecord(QName(q), serial));
    std::vector<std::pair<uint16_t, Bytes>> options;
    // Option code 3 is NSID. Each entry becomes an option of its own, so several give a repeated
    // option and an empty list gives an OPT record without options.
    for (const Bytes& n : nsids) options.emplace_back(3, n);
    m.additional.push_back(OptRecord(options));
    return m;
  });
}

// An empty Reply makes Serve queue nothing, though the query is still counted and kept as the last
// one.
Behaviour Silence() {
  return [](const Bytes&, int) { return Reply{}; };
}

// The bytes go out unchanged whatever the query was, so the id isn't adapted to it.
Behaviour Raw(Bytes datagram) {
  return [datagram = std::move(datagram)](const Bytes&, int) { return Reply{{datagram}}; };
}

// Queries are numbered from 1: with n = 3 the first two get nothing and the third onwards go to
// `then`.
Behaviour FromQuery(int n, Behaviour then) {
  return [n, then = std::move(then)](const Bytes& q, int index) { return index < n ? Reply{} : then(q, index); };
}

// With n = 3, queries 3, 6 and 9 are answered. `n` must not be 0, and `then` sees the original
// number, not a count of its own calls.
Behaviour EveryNth(int n, Behaviour then) {
  return [n, then = std::move(then)](const Bytes& q, int index) { return index % n != 0 ? Reply{} : then(q, index); };
}

Behaviour Delayed(std::chrono::milliseconds delay, Behaviour inner) {
  return [delay, inner = std::move(inner)](const Bytes& q, int index) {
    Reply r = inner(q, index);
    // Added to the inner delay, not put in its place, so nested delays sum up: 100 ms around 200
    // ms gives 300 ms.
    r.delay += delay;
    return r;
  };
}

Behaviour Flood(std::chrono::milliseconds length, Behaviour then) {
  return [length, then = std::move(then)](const Bytes& q, int index) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(SoaRecord(QName(q), 1));
    const int wrong = static_cast<int>(length.count()) * kFloodPerMs;
    // Takes over just the listed datagrams of the reply from `then`; its delay and gap don't apply
    // here.
    std::vector<Bytes> after = then ? then(q, index).datagrams : std::vector<Bytes>{};
    Reply r;
    // Whole microseconds, so the flood lasts exactly `length` if kFloodPerMs divides 1000. The
    // first datagram from `then` has index `wrong` and so falls due `length` after the start.
    r.gap = std::chrono::microseconds(1000 / kFloodPerMs);
    r.count = wrong + static_cast<int>(after.size());
    // Datagrams are made one at a time when they are sent, so a long flood needs no memory for
    // thousands of copies.
    r.make = [wrong, after = std::move(after), right = m.id, datagram = m.Encode()](int i) {
      if (i >= wrong) return after[static_cast<size_t>(i - wrong)];
      // Every id but the query's, in turn.
      const auto id = static_cast<uint16_t>(right + 1 + i % 0xffff);
      // The offset runs from 1 to 65535 and the cast wraps at 65536, so the query's id is skipped:
      // for 0x4242, i = 0 gives 0x4243 and i = 65534 gives 0x4241. The id is patched into a copy
      // because later calls need the template.
      Bytes d = datagram;
      d[0] = static_cast<uint8_t>(id >> 8);
      d[1] = static_cast<uint8_t>(id);
      return d;
    };
    return r;
  };
}

Bytes ChainAnswer(std::span<const uint8_t> query, uint16_t id) {
  // Header, the question, then in answer one A record owned by a name of 250
  // octets, all bytes a reader must escape, and ten more whose owners each
  // point at the end of a chain of 27 pointers, which a NULL record in
  // additional holds: each pointer points at the one before it, the first at
  // that long name. Every owner is the long name, written out anew.
  constexpr int kAnswers = 10;
  constexpr int kChain = 27;
  DnsMessage m = DnsMessage::AnswerTo(query);
  m.id = id;
  if (m.question.empty()) m.question.push_back(Bytes{0, 0, 6, 0, 1});  // the root, SOA, IN
  const size_t long_name = kHeaderBytes + m.question.front().size();
  Bytes name;
  const size_t lengths[] = {63, 63, 63, 57};
  for (const size_t length : lengths) {
    name.push_back(static_cast<uint8_t>(length));
    name.insert(name.end(), length, 0x01);
  }
  name.push_back(0);
  const auto a_record = [](Bytes owner, uint8_t last) {
    Put16(owner, 1);  // A
    Put16(owner, kIN);
    Put32(owner, 300);
    Put16(owner, 4);
    Append(owner, {192, 0, 2, last});
    return owner;
  };
  m.answer.push_back(a_record(name, 0));
  const size_t chain = long_name + m.answer.front().size() + kAnswers * 16 + 11;  // the rdata's first pointer
  const size_t last = chain + 2 * (kChain - 1);
  for (int i = 1; i <= kAnswers; ++i) {
    m.answer.push_back(a_record({static_cast<uint8_t>(0xC0 | (last >> 8)), static_cast<uint8_t>(last & 0xff)},
                                static_cast<uint8_t>(i)));
  }
  Bytes rdata;
  Put16(rdata, static_cast<uint16_t>(0xC000 | long_name));
  for (int i = 1; i < kChain; ++i)
    Put16(rdata, static_cast<uint16_t>(0xC000 | (chain + 2 * static_cast<size_t>(i - 1))));
  m.additional.push_back(RawRecord(".", kNULL, kIN, 0, rdata));
  return m.Encode();
}

Behaviour ChainFlood(std::chrono::milliseconds length, int per_ms) {
  return [length, per_ms](const Bytes& q, int) {
    const uint16_t right = DnsMessage::AnswerTo(q).id;
    Reply r;
    r.gap = std::chrono::microseconds(1000 / per_ms);
    r.count = static_cast<int>(length.count()) * per_ms;
    r.make = [query = q, right](int i) { return ChainAnswer(query, static_cast<uint16_t>(right + 1 + i % 0xffff)); };
    return r;
  };
}

Behaviour Oversized(uint32_t serial) {
  return Fixed([serial](const Bytes& q) {
    DnsMessage m = DnsMessage::AnswerTo(q);
    m.answer.push_back(SoaRecord(QName(q), serial));
    Bytes text(41, 'x');
    text[0] = 40;  // one character string of 40 bytes
    // For tz61. each TXT record takes 6 + 10 + 41 = 57 bytes. With 12 of header, 10 of question
    // and 68 of SOA the message has 90 + 22 * 57 = 1344 bytes, far above the 512 of DNS over UDP
    // without EDNS.
    for (int i = 0; i < 22; ++i) m.additional.push_back(RawRecord(QName(q), kTXT, kIN, 300, text));
    return m;
  });
}

Behaviour Noise() {
  return [](const Bytes& q, int) {
    Bytes b(q.begin(), q.begin() + std::min<std::ptrdiff_t>(2, static_cast<std::ptrdiff_t>(q.size())));
    // Pads with zeros when the query has fewer than two bytes, so the header always starts at
    // offset 2. The whole datagram has 2 + 10 + 40 = 52 bytes.
    b.resize(2, 0);
    static constexpr uint8_t kHeader[] = {0x84, 0x00, 0x00, 0xff, 0x00, 0x01, 0x00, 0x00, 0x00, 0x00};
    b.insert(b.end(), std::begin(kHeader), std::end(kHeader));
    for (int i = 0; i < 20; ++i) {
      b.push_back(0xfe);
      b.push_back(0xed);
    }
    return Reply{{b}};
  };
}

namespace {

std::map<std::string, Behaviour, std::less<>> NamedTable(uint32_t serial) {
  using namespace std::chrono_literals;
  return {
      {"answer", Soa(serial)},
      {"silent", Silence()},
      {"third", EveryNth(3, Soa(serial))},
      {"soon", Delayed(50ms, Soa(serial))},
      {"slow", Delayed(600ms, Soa(serial))},
      {"late", Delayed(4500ms, Soa(serial))},
      {"cname", Cname()},
      {"double", TwoAnswers(serial)},
      {"nxdomain", NxDomain(serial)},
      {"nodata", NoData(serial)},
      {"servfail", ServFailWithSoa(serial)},
      {"refused", Refused()},
      {"truncated", Truncated(serial)},
      {"signed", SignedSoa(serial)},
      {"flood", Flood(4500ms)},
      {"flood_then", Flood(1000ms, Soa(serial))},
      {"flood_chains", ChainFlood(4500ms)},
      {"oversized", Oversized(serial)},
      {"garbage", Garbage()},
      {"noise", Noise()},
      {"short", HeaderOnly(5)},
  };
}

}  // namespace

std::optional<Behaviour> Named(std::string_view name, uint32_t serial) {
  auto table = NamedTable(serial);
  const auto it = table.find(name);
  if (it == table.end()) return std::nullopt;
  return std::move(it->second);
}

std::vector<std::string> Names() {
  std::vector<std::string> names;
  // The serial doesn't matter as the behaviours are dropped. The map is sorted, so the names come
  // in alphabetical order, not in that of the table.
  for (const auto& [name, behaviour] : NamedTable(0)) names.push_back(name);
  return names;
}

}  // namespace behave

// --- Responder -----------------------------------------------------------

Result<std::unique_ptr<DnsResponder>> DnsResponder::Start(Behaviour behaviour, std::string_view bind) {
  Handler handler;
  // An empty behaviour must stay an empty handler: wrapped in the lambda it would look callable to
  // Serve and throw when called.
  if (behaviour) {
    handler = [behaviour = std::move(behaviour)](const Arrival& a) { return behaviour(a.query, a.index); };
  }
  return StartHandler(std::move(handler), bind);
}

Result<std::unique_ptr<DnsResponder>> DnsResponder::StartHandler(Handler handler, std::string_view bind) {
  sockaddr_storage ss{};
  socklen_t len = 0;
  if (!ParseBind(bind, ss, len)) return Fail("responder: bad bind address " + std::string(bind));
  // Non-blocking because recvmsg may find nothing although poll reported a datagram; blocking
  // there would also hold up due replies and the stop signal.
  const int fd = ::socket(ss.ss_family, SOCK_DGRAM | SOCK_CLOEXEC | SOCK_NONBLOCK, 0);
  if (fd < 0) return Fail("responder: socket: " + std::string(std::strerror(errno)));
  const int on = 1;
  ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
  if (::bind(fd, reinterpret_cast<const sockaddr*>(&ss), len) != 0) {
    // Saved first, since close may overwrite errno.
    const int err = errno;
    ::close(fd);
    return Fail("responder: bind " + std::string(bind) + ": " + std::strerror(err));
  }
  // Asks the kernel for the bound address, because with port 0 the real port is known only now.
  sockaddr_storage bound{};
  socklen_t blen = sizeof bound;
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&bound), &blen);
  char host[INET6_ADDRSTRLEN] = {};
  uint16_t port = 0;
  std::string address;
  if (bound.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&bound);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, host, sizeof host);
    port = ntohs(sa->sin6_port);
    address = "[" + std::string(host) + "]:" + std::to_string(port);
  } else {
    const auto* sa = reinterpret_cast<const sockaddr_in*>(&bound);
    ::inet_ntop(AF_INET, &sa->sin_addr, host, sizeof host);
    port = ntohs(sa->sin_port);
    address = std::string(host) + ":" + std::to_string(port);
  }
  const int wake = ::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK);
  if (wake < 0) {
    ::close(fd);
    return Fail("responder: eventfd: " + std::string(std::strerror(errno)));
  }
  // From here the responder owns both descriptors, and its destructor closes them.
  return std::unique_ptr<DnsResponder>(new DnsResponder(fd, wake, port, std::move(address), std::move(handler)));
}

DnsResponder::DnsResponder(int fd, int wake, uint16_t port, std::string address, Handler handler)
    : fd_(fd), wake_(wake), port_(port), address_(std::move(address)), handler_(std::move(handler)) {
  // Started in the body, when the members are initialised, because Serve uses them at once.
  thread_ = std::thread([this] { Serve(); });
}

DnsResponder::~DnsResponder() {
  // Makes the eventfd readable, which ends Serve even when it waits without a timeout. Datagrams
  // still queued are dropped.
  const uint64_t one = 1;
  [[maybe_unused]] ssize_t n = ::write(wake_, &one, sizeof one);
  // Must come before the closes, or the thread could still use a descriptor that is closed or
  // already reused.
  thread_.join();
  ::close(fd_);
  ::close(wake_);
}

// Takes effect with the next query that Serve handles. Replies already queued still go out, and
// the numbering goes on, so EveryNth doesn't start again at 1.
void DnsResponder::SetBehaviour(Behaviour behaviour) {
  Handler handler;
  if (behaviour) {
    handler = [behaviour = std::move(behaviour)](const Arrival& a) { return behaviour(a.query, a.index); };
  }
  std::lock_guard lock(mutex_);
  handler_ = std::move(handler);
}

int DnsResponder::queries() const {
  std::lock_guard lock(mutex_);
  return queries_;
}

Bytes DnsResponder::last_query() const {
  std::lock_guard lock(mutex_);
  return last_query_;
}

// True means the nth query has been received, not that its reply has been sent: the count rises
// before the handler runs. A limit of 0 checks once.
bool DnsResponder::WaitForQueries(int n, std::chrono::milliseconds limit) const {
  const auto end = std::chrono::steady_clock::now() + limit;
  while (queries() < n) {
    if (std::chrono::steady_clock::now() >= end) return false;
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  return true;
}

namespace {

// The kernel's receive time of a datagram read with SO_TIMESTAMPNS on, or now.
std::chrono::system_clock::time_point ReceiveTime(msghdr& msg) {
  for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
    if (c->cmsg_level == SOL_SOCKET && c->cmsg_type == SO_TIMESTAMPNS) {
      timespec ts{};
      // Copied out because the control data need not be aligned for a timespec.
      std::memcpy(&ts, CMSG_DATA(c), sizeof ts);
      return std::chrono::system_clock::time_point(std::chrono::duration_cast<std::chrono::system_clock::duration>(
          std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec)));
    }
  }
  return std::chrono::system_clock::now();
}

}  // namespace

// One loop both receives and sends, so a handler that takes long holds up the datagrams of other
// replies too.
void DnsResponder::Serve() {
  using SteadyClock = std::chrono::steady_clock;
  // The datagram `next` of a reply to `peer`, due at `due`.
  struct Pending {
    SteadyClock::time_point due;
    uint64_t order;  // keeps datagrams due at the same time in sending order
    // Shared, so that requeueing an entry for its next datagram doesn't copy the reply.
    std::shared_ptr<const Reply> reply;
    int next;
    sockaddr_storage peer;
    socklen_t peer_len;
  };
  // A priority_queue puts the greatest element on top, so the comparison is reversed to bring up
  // the earliest.
  const auto later = [](const Pending& a, const Pending& b) {
    return a.due != b.due ? a.due > b.due : a.order > b.order;
  };
  std::priority_queue<Pending, std::vector<Pending>, decltype(later)> pending(later);
  uint64_t order = 0;
  uint8_t buf[65536];
  alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
  for (;;) {
    int timeout_ms = -1;
    if (!pending.empty()) {
      // Rounded up: with 0.4 ms left, rounding down would give a timeout of 0 and a busy loop
      // until the time came. An overdue entry gives 0.
      const auto left = std::chrono::ceil<std::chrono::milliseconds>(pending.top().due - SteadyClock::now());
      timeout_ms = static_cast<int>(std::max<int64_t>(0, left.count()));
    }
    pollfd fds[2] = {{fd_, POLLIN, 0}, {wake_, POLLIN, 0}};
    const int ready = ::poll(fds, 2, timeout_ms);
    // An interrupted poll isn't an error; the pass goes on to send whatever is due.
    if (ready < 0 && errno != EINTR) return;
    // Tested before the socket, so a steady stream of queries can't delay the stop.
    if (ready > 0 && (fds[1].revents & POLLIN) != 0) return;

    if (ready > 0 && (fds[0].revents & POLLIN) != 0) {
      Pending p{};
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_name = &p.peer;
      msg.msg_namelen = sizeof p.peer;
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      // An empty datagram (n = 0) counts as a query too.
      if (n >= 0) {
        p.peer_len = msg.msg_namelen;
        const Bytes query(buf, buf + n);
        const auto received = ReceiveTime(msg);
        Handler handler;
        int index = 0;
        {
          // Number, last query and handler are taken together, but the handler runs after the lock
          // is released. It can thus call queries() or SetBehaviour without a deadlock.
          std::lock_guard lock(mutex_);
          index = ++queries_;
          last_query_ = query;
          handler = handler_;
        }
        auto reply = std::make_shared<const Reply>(handler ? handler(Arrival{query, index, received}) : Reply{});
        if (reply->size() > 0) {
          // The delay runs from the moment the handler returned, not from the kernel's receive
          // time.
          p.due = SteadyClock::now() + reply->delay;
          p.order = order++;
          p.reply = std::move(reply);
          pending.push(std::move(p));
        }
      }
    }
    // Read once per pass, so the loop below ends at this moment and poll gets to look for new
    // queries and the stop signal even during a flood.
    const auto now = SteadyClock::now();
    while (!pending.empty() && pending.top().due <= now) {
      Pending p = pending.top();
      pending.pop();
      const Reply& r = *p.reply;
      const Bytes bytes = r.make ? r.make(p.next) : r.datagrams[static_cast<size_t>(p.next)];
      ::sendto(fd_, bytes.data(), bytes.size(), 0, reinterpret_cast<const sockaddr*>(&p.peer), p.peer_len);
      if (++p.next < r.size()) {
        // Counted from the planned time, not from now, so lateness doesn't add up. With a gap of
        // 250 µs, a pass that comes 1 ms after the first due time sends the datagrams due at 0,
        // 250, 500, 750 and 1000 µs.
        p.due += r.gap;
        // A new number puts this entry behind others due at the same time, so two replies without
        // gaps take turns.
        p.order = order++;
        pending.push(std::move(p));
      }
    }
  }
}

}  // namespace tz61::testing
