#pragma once
// The DNS message codec of the probe: builds the SOA query, parses an answer
// as far as it goes and reads what the probe needs of it (SOA serial, the OPT
// record's NSID, a trailing TSIG record). The presentation text of a message
// is message_text.hpp's.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "service/util/result.hpp"

namespace tz61::dns {

inline constexpr size_t kHeaderSize = 12;
inline constexpr size_t kMaxNameLength = 255;  // wire octets, length bytes and root included
inline constexpr size_t kMaxLabelLength = 63;

inline constexpr uint16_t kTypeCNAME = 5;
inline constexpr uint16_t kTypeSOA = 6;
inline constexpr uint16_t kTypeOPT = 41;
inline constexpr uint16_t kTypeTSIG = 250;
inline constexpr uint16_t kClassIN = 1;
inline constexpr uint16_t kOptionNSID = 3;

struct Header {
  uint16_t id = 0;
  bool qr = false;
  uint8_t opcode = 0;  // 4 bits
  bool aa = false;
  bool tc = false;
  bool rd = false;
  bool ra = false;
  bool z = false;
  bool ad = false;
  bool cd = false;
  uint8_t rcode = 0;  // the header's 4 bits
  uint16_t qdcount = 0;
  uint16_t ancount = 0;
  uint16_t nscount = 0;
  uint16_t arcount = 0;
};

struct Question {
  // Presentation form, fully qualified ("tz61."): the bytes '.', '(', ')',
  // ';' and the backslash escaped with a backslash, bytes outside 0x21-0x7e
  // as \DDD.
  std::string name;
  uint16_t type = 0;
  uint16_t klass = 0;
  size_t wire_offset = 0;  // where the entry starts in Message::wire
};

// One resource record. Offsets index Message::wire.
struct Record {
  std::string name;  // presentation form of the owner
  uint16_t type = 0;
  uint16_t klass = 0;
  uint32_t ttl = 0;
  size_t rdata_offset = 0;
  size_t rdata_length = 0;
  size_t wire_offset = 0;  // first byte of the owner name
  size_t wire_length = 0;  // owner name to the end of the rdata
};

// A message as far as it parsed. `error` is set when parsing stopped early;
// the sections then hold the entries read before the fault, and `has_header`
// tells whether the 12-byte header was complete.
struct Message {
  std::vector<uint8_t> wire;  // the datagram as received
  bool has_header = false;
  Header header;
  std::vector<Question> question;
  std::vector<Record> answer;
  std::vector<Record> authority;
  std::vector<Record> additional;
  std::optional<std::string> error;  // "dns: ..." text of the parse fault

  std::span<const uint8_t> Rdata(const Record& r) const { return {wire.data() + r.rdata_offset, r.rdata_length}; }
};

// The query: 12-byte header with `id`, only RD set when asked, QDCOUNT 1;
// one question for `zone` (fully qualified, a missing final dot is added),
// type SOA, class IN; no other records. Fails for a name that cannot be
// encoded (empty label, label over 63 octets, name over 255 octets).
Result<std::vector<uint8_t>> BuildQuery(uint16_t id, bool rd, std::string_view zone);

// Parses a datagram. Never fails as a whole: faults go into Message::error.
// Names may use compression pointers to any offset inside the message;
// pointer loops, pointers outside the message, reserved label types and
// names over 255 octets are refused. SOA and OPT rdata are checked.
Message ParseMessage(std::span<const uint8_t> bytes);

// The presentation text of the name at `pos` of the message's wire ("tz61.",
// escapes as in Record::name), read within the first `end` bytes (a name in
// rdata: its labels stay inside it, its pointers may reach back anywhere
// before its end); `pos` moves past it. Nothing where ParseMessage would
// refuse the name.
std::optional<std::string> ReadNameText(const Message& m, size_t& pos, size_t end);

// The serial of an SOA record's rdata (mname, rname, then SERIAL).
std::optional<uint32_t> SoaSerial(const Message& m, const Record& soa);

// The OPT record: the last record of type 41 in the additional section,
// wherever it stands (other records may follow it), or null.
const Record* FindOpt(const Message& m);

// The data of every NSID option of the OPT record, in wire order, as
// lower-case hex; the last one wins. Empty without OPT or NSID.
std::string Nsid(const Message& m);

// The bytes as lower-case hexadecimal text, two digits per byte.
std::string HexText(std::span<const uint8_t> bytes);

// True when the additional section ends in a TSIG record.
bool EndsInTsig(const Message& m);

// The response code, extended by the OPT record's upper bits when present.
unsigned Rcode(const Message& m);

}  // namespace tz61::dns
