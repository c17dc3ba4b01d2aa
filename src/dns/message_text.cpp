#include "dns/message_text.hpp"

#include <arpa/inet.h>
#include <dlfcn.h>
#include <netinet/in.h>

// The declarations only: the library itself is opened at run time.
#include <ldns/ldns.h>

#include <optional>
#include <span>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tz61::dns {
namespace {

// ldns, and with it libcrypto and libssl (about 2 MiB of pages to map and
// relocate), is opened the first time a message is written rather than at
// start-up: a service whose servers all answer, or stay silent, never writes
// one. Without the library (not installed, or not usable) the text is our
// own, in the same standard form for the names of types and classes and the
// records the probe meets (A, AAAA, NS, CNAME, SOA, PTR); other records then
// have the unknown-record form.
struct Ldns {
  decltype(&ldns_buffer_new) buffer_new = nullptr;
  decltype(&ldns_buffer_free) buffer_free = nullptr;
  decltype(&ldns_rr_type2buffer_str) rr_type2buffer_str = nullptr;
  decltype(&ldns_rr_class2buffer_str) rr_class2buffer_str = nullptr;
  decltype(&ldns_wire2dname) wire2dname = nullptr;
  decltype(&ldns_rdf2buffer_str) rdf2buffer_str = nullptr;
  decltype(&ldns_rdf_deep_free) rdf_deep_free = nullptr;
  decltype(&ldns_wire2rr) wire2rr = nullptr;
  decltype(&ldns_rr2buffer_str) rr2buffer_str = nullptr;
  decltype(&ldns_rr_free) rr_free = nullptr;
  bool loaded = false;
};

const Ldns& Library() {
  static const Ldns library = [] {
    Ldns l;
    void* handle = ::dlopen(TZ61_LDNS_SONAME, RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) return l;
    bool all = true;
    const auto find = [&](auto& function, const char* name) {
      function = reinterpret_cast<std::remove_reference_t<decltype(function)>>(::dlsym(handle, name));
      all = all && function != nullptr;
    };
    find(l.buffer_new, "ldns_buffer_new");
    find(l.buffer_free, "ldns_buffer_free");
    find(l.rr_type2buffer_str, "ldns_rr_type2buffer_str");
    find(l.rr_class2buffer_str, "ldns_rr_class2buffer_str");
    find(l.wire2dname, "ldns_wire2dname");
    find(l.rdf2buffer_str, "ldns_rdf2buffer_str");
    find(l.rdf_deep_free, "ldns_rdf_deep_free");
    find(l.wire2rr, "ldns_wire2rr");
    find(l.rr2buffer_str, "ldns_rr2buffer_str");
    find(l.rr_free, "ldns_rr_free");
    l.loaded = all;
    return l;  // the handle stays open for the life of the process
  }();
  return library;
}

// ldns's own "...2str" calls allocate a 64 KiB buffer for every text and
// shrink it afterwards; on a path that runs at every failed try that churn
// fragments the heap, which then grows. Each thread that writes messages
// keeps one buffer instead, which grows to the longest text and is reused.
class TextBuffer {
 public:
  ~TextBuffer() {
    if (buffer_ != nullptr) Library().buffer_free(buffer_);
  }
  // The thread's buffer, emptied; null when it cannot be made.
  static ldns_buffer* Empty() {
    thread_local TextBuffer own;
    if (own.buffer_ == nullptr) own.buffer_ = Library().buffer_new(kInitialCapacity);
    if (own.buffer_ != nullptr) {
      ldns_buffer_clear(own.buffer_);
      own.buffer_->_status = LDNS_STATUS_OK;
    }
    return own.buffer_;
  }

 private:
  static constexpr size_t kInitialCapacity = 1024;
  ldns_buffer* buffer_ = nullptr;
};

// What `write` put into the thread's buffer, or nothing when it failed.
template <typename Write>
std::string Written(Write write) {
  ldns_buffer* buffer = TextBuffer::Empty();
  if (buffer == nullptr || write(buffer) != LDNS_STATUS_OK || ldns_buffer_status(buffer) != LDNS_STATUS_OK) return {};
  return std::string(reinterpret_cast<const char*>(ldns_buffer_begin(buffer)), ldns_buffer_position(buffer));
}

// The names of the types and classes that the standard presentation form
// writes by name (the ones ldns knows), by code; every other code is
// "TYPEn" or "CLASSn" (RFC 3597).
struct Code {
  uint16_t code;
  const char* name;
};
constexpr Code kTypeNames[] = {
    {1, "A"},       {2, "NS"},      {3, "MD"},          {4, "MF"},          {5, "CNAME"},     {6, "SOA"},
    {7, "MB"},      {8, "MG"},      {9, "MR"},          {10, "NULL"},       {11, "WKS"},      {12, "PTR"},
    {13, "HINFO"},  {14, "MINFO"},  {15, "MX"},         {16, "TXT"},        {17, "RP"},       {18, "AFSDB"},
    {19, "X25"},    {20, "ISDN"},   {21, "RT"},         {22, "NSAP"},       {23, "NSAP-PTR"}, {24, "SIG"},
    {25, "KEY"},    {26, "PX"},     {27, "GPOS"},       {28, "AAAA"},       {29, "LOC"},      {30, "NXT"},
    {31, "EID"},    {32, "NIMLOC"}, {33, "SRV"},        {34, "ATMA"},       {35, "NAPTR"},    {36, "KX"},
    {37, "CERT"},   {38, "A6"},     {39, "DNAME"},      {40, "SINK"},       {41, "OPT"},      {42, "APL"},
    {43, "DS"},     {44, "SSHFP"},  {45, "IPSECKEY"},   {46, "RRSIG"},      {47, "NSEC"},     {48, "DNSKEY"},
    {49, "DHCID"},  {50, "NSEC3"},  {51, "NSEC3PARAM"}, {52, "TLSA"},       {53, "SMIMEA"},   {55, "HIP"},
    {58, "TALINK"}, {59, "CDS"},    {60, "CDNSKEY"},    {61, "OPENPGPKEY"}, {62, "CSYNC"},    {63, "ZONEMD"},
    {64, "SVCB"},   {65, "HTTPS"},  {99, "SPF"},        {104, "NID"},       {105, "L32"},     {106, "L64"},
    {107, "LP"},    {108, "EUI48"}, {109, "EUI64"},     {249, "TKEY"},      {250, "TSIG"},    {251, "IXFR"},
    {252, "AXFR"},  {253, "MAILB"}, {254, "MAILA"},     {255, "ANY"},       {256, "URI"},     {257, "CAA"},
    {32769, "DLV"}};
constexpr Code kClassNames[] = {{1, "IN"}, {3, "CH"}, {4, "HS"}, {254, "NONE"}, {255, "ANY"}};

const char* Find(std::span<const Code> names, uint16_t code) {
  for (const Code& c : names) {
    if (c.code == code) return c.name;
  }
  return nullptr;
}

constexpr uint16_t kTypeA = 1;
constexpr uint16_t kTypeNS = 2;
constexpr uint16_t kTypePTR = 12;
constexpr uint16_t kTypeAAAA = 28;

// The writer of one text: ldns's functions, or null for our own.
using Writer = const Ldns*;

std::string TypeName(Writer ldns, uint16_t type) {
  std::string s;
  if (ldns != nullptr) {
    s = Written([&](ldns_buffer* b) { return ldns->rr_type2buffer_str(b, static_cast<ldns_rr_type>(type)); });
  } else if (const char* name = Find(kTypeNames, type)) {
    s = name;
  }
  return !s.empty() ? s : "TYPE" + std::to_string(type);
}

std::string ClassName(Writer ldns, uint16_t klass) {
  std::string s;
  if (ldns != nullptr) {
    s = Written([&](ldns_buffer* b) { return ldns->rr_class2buffer_str(b, static_cast<ldns_rr_class>(klass)); });
  } else if (const char* name = Find(kClassNames, klass)) {
    s = name;
  }
  return !s.empty() ? s : "CLASS" + std::to_string(klass);
}

// ldns's text of the name at `offset`, or our own (the parser's) without it
// or when it refuses the name.
std::string NameText(Writer ldns, const Message& m, size_t offset, const std::string& own) {
  if (ldns == nullptr) return own;
  ldns_rdf* rdf = nullptr;
  size_t pos = offset;
  std::string text;
  if (ldns->wire2dname(&rdf, m.wire.data(), m.wire.size(), &pos) == LDNS_STATUS_OK && rdf != nullptr) {
    text = Written([&](ldns_buffer* b) { return ldns->rdf2buffer_str(b, rdf); });
  }
  if (rdf != nullptr) ldns->rdf_deep_free(rdf);
  return text.empty() ? own : text;
}

// Our own presentation of the rdata of the types the probe meets (A, AAAA,
// NS, CNAME, SOA, PTR), as ldns writes it; nothing for other types or rdata
// that does not fit its type.
std::optional<std::string> OwnRdataText(const Message& m, const Record& r) {
  const std::span<const uint8_t> data = m.Rdata(r);
  const size_t end = r.rdata_offset + r.rdata_length;
  size_t pos = r.rdata_offset;
  switch (r.type) {
    case kTypeA:
    case kTypeAAAA: {
      const bool v4 = r.type == kTypeA;
      if (data.size() != (v4 ? 4u : 16u)) return std::nullopt;
      char text[INET6_ADDRSTRLEN] = {};
      if (::inet_ntop(v4 ? AF_INET : AF_INET6, data.data(), text, sizeof text) == nullptr) return std::nullopt;
      return std::string(text);
    }
    case kTypeNS:
    case kTypeCNAME:
    case kTypePTR: {
      std::optional<std::string> name = ReadNameText(m, pos, end);
      if (!name || pos != end) return std::nullopt;
      return name;
    }
    case kTypeSOA: {
      std::optional<std::string> mname = ReadNameText(m, pos, end);
      std::optional<std::string> rname = mname ? ReadNameText(m, pos, end) : std::nullopt;
      if (!rname || end - pos != 20) return std::nullopt;
      std::string text = *mname + " " + *rname;
      for (size_t at = pos; at < end; at += 4) {
        const uint32_t value = (uint32_t{m.wire[at]} << 24) | (uint32_t{m.wire[at + 1]} << 16) |
                               (uint32_t{m.wire[at + 2]} << 8) | uint32_t{m.wire[at + 3]};
        text += " " + std::to_string(value);
      }
      return text;
    }
    default:
      return std::nullopt;
  }
}

// The unknown-record form of RFC 3597, for records neither writer knows.
std::string GenericRecordText(Writer ldns, const Message& m, const Record& r) {
  std::string line = r.name + "\t" + std::to_string(r.ttl) + "\t" + ClassName(ldns, r.klass) + "\t" +
                     TypeName(ldns, r.type) + "\t\\# " + std::to_string(r.rdata_length);
  if (r.rdata_length > 0) line += " " + HexText(m.Rdata(r));
  return line;
}

std::string RecordText(Writer ldns, const Message& m, const Record& r, ldns_pkt_section section) {
  if (ldns == nullptr) {
    const std::optional<std::string> rdata = OwnRdataText(m, r);
    if (!rdata) return GenericRecordText(ldns, m, r);
    return r.name + "\t" + std::to_string(r.ttl) + "\t" + ClassName(ldns, r.klass) + "\t" + TypeName(ldns, r.type) +
           "\t" + *rdata;
  }
  ldns_rr* rr = nullptr;
  size_t pos = r.wire_offset;
  std::string line;
  const ldns_status status = ldns->wire2rr(&rr, m.wire.data(), m.wire.size(), &pos, section);
  if (status == LDNS_STATUS_OK && rr != nullptr && pos == r.wire_offset + r.wire_length) {
    line = Written([&](ldns_buffer* b) { return ldns->rr2buffer_str(b, rr); });
    // ldns ends the line in a line feed, some types after a blank as well.
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  }
  if (rr != nullptr) ldns->rr_free(rr);
  return line.empty() ? GenericRecordText(ldns, m, r) : line;
}

void AppendSection(Writer ldns, std::string& out, const Message& m, const std::vector<Record>& records,
                   const char* heading, ldns_pkt_section section) {
  if (records.empty()) return;
  out += "\n";
  out += heading;
  out += "\n";
  for (const Record& r : records) {
    out += RecordText(ldns, m, r, section);
    out += "\n";
  }
}

}  // namespace

std::string OpcodeName(unsigned opcode) {
  switch (opcode) {
    case 0:
      return "QUERY";
    case 1:
      return "IQUERY";
    case 2:
      return "STATUS";
    case 4:
      return "NOTIFY";
    case 5:
      return "UPDATE";
    case 6:
      return "DSO";
    default:
      return std::to_string(opcode);
  }
}

std::string RcodeName(unsigned rcode) {
  // The registered names; 12 to 15 have none. 16 is BADVERS: a code above 15
  // needs an OPT record, and BADSIG, which shares the number, only ever stands
  // in a TSIG record.
  static constexpr const char* kNames[] = {"NOERROR",  "FORMERR", "SERVFAIL", "NXDOMAIN", "NOTIMP",   "REFUSED",
                                           "YXDOMAIN", "YXRRSET", "NXRRSET",  "NOTAUTH",  "NOTZONE",  "DSOTYPENI",
                                           nullptr,    nullptr,   nullptr,    nullptr,    "BADVERS",  "BADKEY",
                                           "BADTIME",  "BADMODE", "BADNAME",  "BADALG",   "BADTRUNC", "BADCOOKIE"};
  if (rcode < std::size(kNames) && kNames[rcode] != nullptr) return kNames[rcode];
  return std::to_string(rcode);
}

namespace {

std::string WriteMessage(Writer ldns, const Message& m) {
  if (!m.has_header) return "<nil> MsgHdr";

  const Header& h = m.header;
  std::string out = ";; opcode: " + OpcodeName(h.opcode) + ", status: " + RcodeName(Rcode(m)) +
                    ", id: " + std::to_string(h.id) + "\n;; flags:";
  const std::pair<bool, const char*> flags[] = {{h.qr, "qr"}, {h.aa, "aa"}, {h.tc, "tc"}, {h.rd, "rd"},
                                                {h.ra, "ra"}, {h.z, "z"},   {h.ad, "ad"}, {h.cd, "cd"}};
  for (const auto& [set, name] : flags) {
    if (!set) continue;
    out += ' ';
    out += name;
  }
  out += "; QUERY: " + std::to_string(m.question.size()) + ", ANSWER: " + std::to_string(m.answer.size()) +
         ", AUTHORITY: " + std::to_string(m.authority.size()) + ", ADDITIONAL: " + std::to_string(m.additional.size()) +
         "\n";
  if (!m.question.empty()) {
    out += "\n;; QUESTION SECTION:\n";
    for (const Question& q : m.question) {
      out += ";" + NameText(ldns, m, q.wire_offset, q.name) + "\t" + ClassName(ldns, q.klass) + "\t" +
             TypeName(ldns, q.type) + "\n";
    }
  }
  AppendSection(ldns, out, m, m.answer, ";; ANSWER SECTION:", LDNS_SECTION_ANSWER);
  AppendSection(ldns, out, m, m.authority, ";; AUTHORITY SECTION:", LDNS_SECTION_AUTHORITY);
  AppendSection(ldns, out, m, m.additional, ";; ADDITIONAL SECTION:", LDNS_SECTION_ADDITIONAL);
  return out;
}

}  // namespace

std::string FormatMessage(const Message& m) {
  const Ldns& library = Library();
  return WriteMessage(library.loaded ? &library : nullptr, m);
}

std::string FormatMessageWithoutLibrary(const Message& m) { return WriteMessage(nullptr, m); }

}  // namespace tz61::dns
