#pragma once
// A scriptable DNS server over UDP for tests, and hand-written DNS wire
// builders for its answers. The builders are independent of the product's
// codec on purpose, so a test compares two separate readings of the format.
// Unit tests and bench_dns_round run it in-process; the lab, the demo and the
// whole-service benchmarks run it as the program tz61-dns-peer (dns_peer.cpp),
// whose named behaviours are the canned ones below.
//
// Typical use:
//   auto r = DnsResponder::Start(behave::Soa(2024050101));
//   ASSERT_TRUE(r) << r.error().message;
//   DNSServer row{"master", "o", "n", 4, (*r)->address()};
//   ... Query(row, log, {std::chrono::milliseconds(300)}) ...
//   EXPECT_EQ((*r)->queries(), 1);
//
// The responder binds a literal address (default 127.0.0.1, port 0 picks a
// free port; "[::1]:0" for IPv6; a table address such as "10.61.0.53:53"
// works inside a network namespace where that address is on lo). It serves
// on a thread of its own until destroyed. For each query it calls the
// behaviour, which returns the datagrams to send back and when; replies are
// scheduled, so a delayed answer or a flood does not hold up later queries.

#include <chrono>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include "service/util/result.hpp"

namespace tz61::testing {

using Bytes = std::vector<uint8_t>;

// --- Wire builders -----------------------------------------------------

// Uncompressed label encoding of a name ("tz61." or "tz61"; "." is the root).
Bytes EncodeName(std::string_view name);

// One resource record: owner, type, class, TTL, RDLENGTH and rdata.
Bytes RawRecord(std::string_view owner, uint16_t type, uint16_t klass, uint32_t ttl, const Bytes& rdata);
Bytes SoaRecord(std::string_view owner, uint32_t serial, uint32_t ttl = 3600);
Bytes CnameRecord(std::string_view owner, std::string_view target, uint32_t ttl = 3600);
Bytes NsRecord(std::string_view owner, std::string_view target, uint32_t ttl = 3600);
// An OPT record (owner root, class = UDP size) with the options in order.
Bytes OptRecord(const std::vector<std::pair<uint16_t, Bytes>>& options, uint16_t udp_size = 1232);
// A TSIG record that looks real (hmac-sha256, 32-byte MAC of zeros).
Bytes TsigRecord(std::string_view key = "probe-key.", uint16_t original_id = 0);

// What the responder and tests read of a query.
struct QueryInfo {
  bool ok = false;  // a header and one whole question were present
  uint16_t id = 0;
  uint8_t flags_hi = 0;  // byte 2: QR, OPCODE, AA, TC, RD
  uint8_t flags_lo = 0;  // byte 3: RA, Z, AD, CD, RCODE
  bool rd = false;
  std::string qname;  // "tz61." (plain labels only)
  uint16_t qtype = 0;
  uint16_t qclass = 0;
  Bytes question;  // the question entry's bytes, to echo
};
QueryInfo ReadQuery(std::span<const uint8_t> query);

// A message: header fields, the question entries and the records of the
// three sections, written in order. Counts follow the contents unless set.
struct DnsMessage {
  uint16_t id = 0;
  bool qr = true;
  uint8_t opcode = 0;
  bool aa = false, tc = false, rd = false, ra = false, ad = false, cd = false;
  uint8_t rcode = 0;
  std::vector<Bytes> question;
  std::vector<Bytes> answer, authority, additional;
  // Overrides of the counts, to write lying headers.
  std::optional<uint16_t> qdcount, ancount, nscount, arcount;

  // An answer to `query`: its id, QR and AA set, RD copied, question echoed.
  static DnsMessage AnswerTo(std::span<const uint8_t> query);
  Bytes Encode() const;
};

// --- Responder -----------------------------------------------------------

// What to send back for one query: the datagrams in order, the first after
// `delay`, each further one `gap` after the one before. None: silence.
// A long series (a flood) is made on demand instead: `count` datagrams, the
// i-th (from 0) made by `make(i)` when it is due; `datagrams` is then unused.
struct Reply {
  std::vector<Bytes> datagrams;
  std::chrono::microseconds delay{0};
  std::chrono::microseconds gap{0};
  int count = 0;
  std::function<Bytes(int i)> make = nullptr;

  int size() const { return make ? count : static_cast<int>(datagrams.size()); }
};

// Called on the responder's thread for each datagram received, with the
// bytes and the 1-based number of that datagram.
using Behaviour = std::function<Reply(const Bytes& query, int index)>;

// One datagram received, with the kernel's receive time (SO_TIMESTAMPNS).
struct Arrival {
  const Bytes& query;
  int index;  // 1-based, per responder
  std::chrono::system_clock::time_point received;
};
// A behaviour that also sees the receive time.
using Handler = std::function<Reply(const Arrival& arrival)>;

// Canned behaviours. The SOA owner is the query's question name.
namespace behave {
Behaviour Soa(uint32_t serial);                                // NOERROR, one SOA in answer
Behaviour NxDomain(uint32_t serial);                           // NXDOMAIN, SOA in authority
Behaviour NoData(uint32_t serial);                             // NOERROR, no answer, SOA in authority
Behaviour ServFailWithSoa(uint32_t serial);                    // SERVFAIL yet one SOA in answer
Behaviour Refused();                                           // REFUSED, question echoed only
Behaviour TwoAnswers(uint32_t serial);                         // SOA plus an NS record in answer
Behaviour Cname(std::string_view target = "elsewhere.tz61.");  // one CNAME in answer
Behaviour Truncated(std::optional<uint32_t> serial);           // TC set; SOA in answer when given
// The answer's header alone (id echoed, QR set, every count 0), cut to
// `bytes` or padded with zeros to it: 12 is a whole header-only answer.
Behaviour HeaderOnly(size_t bytes);
// Right id, whole question, then ANCOUNT 1 with a record cut in its fixed
// fields: a parser reads header and question, then fails.
Behaviour Garbage();
Behaviour WrongIdThenRight(uint32_t serial, std::chrono::milliseconds gap);
Behaviour SignedSoa(uint32_t serial);  // SOA answer, TSIG last in additional
// SOA answer with one OPT record last in additional holding one NSID option
// per element (so two elements give two NSID options).
Behaviour SoaWithNsid(uint32_t serial, std::vector<Bytes> nsids);
Behaviour Silence();
Behaviour Raw(Bytes datagram);  // the same bytes to every query
// Silence for the first n-1 queries, then `then` (called with its index).
Behaviour FromQuery(int n, Behaviour then);
// `then` for every n-th query (n, 2n, ...), silence for the others.
Behaviour EveryNth(int n, Behaviour then);
// `inner`'s reply, sent `delay` later.
Behaviour Delayed(std::chrono::milliseconds delay, Behaviour inner);
// SOA answers with wrong ids (never the query's), kFloodPerMs a millisecond
// for `length`; then `then`'s datagrams, if given (`then`'s delay and gap do
// not apply).
inline constexpr int kFloodPerMs = 20;
Behaviour Flood(std::chrono::milliseconds length, Behaviour then = {});
// Wrong-id answers that cost their reader, `per_ms` a millisecond for
// `length`, never the right answer: each is ChainAnswer's.
Behaviour ChainFlood(std::chrono::milliseconds length, int per_ms = kFloodPerMs);
// A valid answer to `query` with `id` that is costly to read: eleven A
// records, each owned by the same 250-octet name of bytes that need escaping
// (0x01), ten of them reaching it through a chain of 28 compression pointers.
// About 0.1 ms of a reader's parse per datagram, so a flood outruns it.
Bytes ChainAnswer(std::span<const uint8_t> query, uint16_t id);
// An SOA answer padded with TXT records in additional to over 1,200 bytes:
// a reader of 512 bytes gets a cut message.
Behaviour Oversized(uint32_t serial);
// The query's id, then a header that claims 255 questions and one answer,
// then bytes that are no DNS.
Behaviour Noise();

// The behaviours by the names of tz61-dns-peer's configuration, with
// `serial` in their SOA records; none for a name it does not know.
//   answer      one SOA record at once
//   silent      nothing
//   third       one SOA record to every third query of the address (3rd, 6th,
//               ...), nothing to the others: a prober that tries three times
//               per round gets its answer at the last try
//   soon        one SOA record 50 ms after the query
//   slow        one SOA record 600 ms after the query
//   late        one SOA record 4.5 s after the query, past the prober's 4 s
//   cname       a single CNAME record instead of the SOA
//   double      two answer records: the SOA and an NS record
//   nxdomain    NXDOMAIN, the SOA in authority
//   nodata      NOERROR, no answer, the SOA in authority
//   servfail    SERVFAIL, yet one SOA record in answer
//   refused     REFUSED, the question only
//   truncated   TC set, one SOA record
//   signed      one SOA record, a TSIG record last in additional
//   flood       SOA answers with wrong ids, 20 a millisecond for 4.5 s, never
//               the right one
//   flood_then  the same flood for 1 s, then the right answer
//   flood_chains  the same flood for 4.5 s of ChainAnswer datagrams, costly
//               to parse (long escaped names behind pointer chains)
//   oversized   over 1,200 bytes (SOA and TXT padding): a reader of 512 bytes
//               gets a cut message
//   garbage     a whole question, then a record cut in its fixed fields
//   noise       the query's id, a header claiming 255 questions, then noise
//   short       5 bytes, shorter than a header
std::optional<Behaviour> Named(std::string_view name, uint32_t serial);
// The names Named knows, in byte order.
std::vector<std::string> Names();
}  // namespace behave

// Thread-safe: the accessors may be called while the responder serves.
class DnsResponder {
 public:
  // Binds `bind` ("127.0.0.1:0", "[::1]:0", "10.61.0.53:53") and starts
  // serving. Fails with the bind error text.
  static Result<std::unique_ptr<DnsResponder>> Start(Behaviour behaviour, std::string_view bind = "127.0.0.1:0");
  // The same with a handler, which also sees the kernel's receive time.
  static Result<std::unique_ptr<DnsResponder>> StartHandler(Handler handler, std::string_view bind);
  ~DnsResponder();
  DnsResponder(const DnsResponder&) = delete;
  DnsResponder& operator=(const DnsResponder&) = delete;

  uint16_t port() const { return port_; }
  // The bound address with its port, in DNSServer::addr form.
  const std::string& address() const { return address_; }

  void SetBehaviour(Behaviour behaviour);
  int queries() const;
  Bytes last_query() const;
  // Waits until at least n queries have arrived or `limit` passed.
  bool WaitForQueries(int n, std::chrono::milliseconds limit) const;

 private:
  DnsResponder(int fd, int wake, uint16_t port, std::string address, Handler handler);
  void Serve();

  int fd_;
  int wake_;  // eventfd that ends Serve
  uint16_t port_;
  std::string address_;
  mutable std::mutex mutex_;
  Handler handler_;
  int queries_ = 0;
  Bytes last_query_;
  std::thread thread_;
};

}  // namespace tz61::testing
