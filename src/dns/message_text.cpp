#include "dns/message_text.hpp"

#include <dlfcn.h>

// The declarations only: the library itself is opened at run time.
#include <ldns/ldns.h>

#include <cstdlib>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

namespace tz61::dns {
namespace {

struct FreeDeleter {
  void operator()(char* p) const { std::free(p); }
};
using CString = std::unique_ptr<char, FreeDeleter>;

// ldns, and with it libcrypto and libssl (about 2 MiB of pages to map and
// relocate), is opened the first time a message is written rather than at
// start-up: a service whose servers all answer, or stay silent, never writes
// one. Without the library the names, types and classes are our own and
// every record has the unknown-record form.
struct Ldns {
  decltype(&ldns_rr_type2str) rr_type2str = nullptr;
  decltype(&ldns_rr_class2str) rr_class2str = nullptr;
  decltype(&ldns_wire2dname) wire2dname = nullptr;
  decltype(&ldns_rdf2str) rdf2str = nullptr;
  decltype(&ldns_rdf_deep_free) rdf_deep_free = nullptr;
  decltype(&ldns_wire2rr) wire2rr = nullptr;
  decltype(&ldns_rr2str) rr2str = nullptr;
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
    find(l.rr_type2str, "ldns_rr_type2str");
    find(l.rr_class2str, "ldns_rr_class2str");
    find(l.wire2dname, "ldns_wire2dname");
    find(l.rdf2str, "ldns_rdf2str");
    find(l.rdf_deep_free, "ldns_rdf_deep_free");
    find(l.wire2rr, "ldns_wire2rr");
    find(l.rr2str, "ldns_rr2str");
    find(l.rr_free, "ldns_rr_free");
    l.loaded = all;
    return l;  // the handle stays open for the life of the process
  }();
  return library;
}

std::string TypeName(uint16_t type) {
  const Ldns& ldns = Library();
  CString s(ldns.loaded ? ldns.rr_type2str(static_cast<ldns_rr_type>(type)) : nullptr);
  return s ? std::string(s.get()) : "TYPE" + std::to_string(type);
}

std::string ClassName(uint16_t klass) {
  const Ldns& ldns = Library();
  CString s(ldns.loaded ? ldns.rr_class2str(static_cast<ldns_rr_class>(klass)) : nullptr);
  return s ? std::string(s.get()) : "CLASS" + std::to_string(klass);
}

// ldns's text of the name at `offset`, or our own when it refuses it.
std::string NameText(const Message& m, size_t offset, const std::string& own) {
  const Ldns& ldns = Library();
  if (!ldns.loaded) return own;
  ldns_rdf* rdf = nullptr;
  size_t pos = offset;
  std::string text;
  if (ldns.wire2dname(&rdf, m.wire.data(), m.wire.size(), &pos) == LDNS_STATUS_OK && rdf != nullptr) {
    CString s(ldns.rdf2str(rdf));
    if (s) text = s.get();
  }
  if (rdf != nullptr) ldns.rdf_deep_free(rdf);
  return text.empty() ? own : text;
}

// The unknown-record form of RFC 3597, for records ldns will not print.
std::string GenericRecordText(const Message& m, const Record& r) {
  std::string line = r.name + "\t" + std::to_string(r.ttl) + "\t" + ClassName(r.klass) + "\t" + TypeName(r.type) +
                     "\t\\# " + std::to_string(r.rdata_length);
  if (r.rdata_length > 0) line += " " + HexText(m.Rdata(r));
  return line;
}

std::string RecordText(const Message& m, const Record& r, ldns_pkt_section section) {
  const Ldns& ldns = Library();
  if (!ldns.loaded) return GenericRecordText(m, r);
  ldns_rr* rr = nullptr;
  size_t pos = r.wire_offset;
  std::string line;
  const ldns_status status = ldns.wire2rr(&rr, m.wire.data(), m.wire.size(), &pos, section);
  if (status == LDNS_STATUS_OK && rr != nullptr && pos == r.wire_offset + r.wire_length) {
    CString s(ldns.rr2str(rr));
    if (s) line = s.get();
    // ldns ends the line in a line feed, some types after a blank as well.
    while (!line.empty() && (line.back() == '\n' || line.back() == ' ')) line.pop_back();
  }
  if (rr != nullptr) ldns.rr_free(rr);
  return line.empty() ? GenericRecordText(m, r) : line;
}

void AppendSection(std::string& out, const Message& m, const std::vector<Record>& records, const char* heading,
                   ldns_pkt_section section) {
  if (records.empty()) return;
  out += "\n";
  out += heading;
  out += "\n";
  for (const Record& r : records) {
    out += RecordText(m, r, section);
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

std::string FormatMessage(const Message& m) {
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
      out += ";" + NameText(m, q.wire_offset, q.name) + "\t" + ClassName(q.klass) + "\t" + TypeName(q.type) + "\n";
    }
  }
  AppendSection(out, m, m.answer, ";; ANSWER SECTION:", LDNS_SECTION_ANSWER);
  AppendSection(out, m, m.authority, ";; AUTHORITY SECTION:", LDNS_SECTION_AUTHORITY);
  AppendSection(out, m, m.additional, ";; ADDITIONAL SECTION:", LDNS_SECTION_ADDITIONAL);
  return out;
}

}  // namespace tz61::dns
