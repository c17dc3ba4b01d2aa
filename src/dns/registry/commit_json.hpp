#pragma once
// The JSON answers of the registry explorer and of the registry master, and
// the Unicode lower-casing of the commits they hold.

#include <string>
#include <string_view>
#include <vector>

#include "service/util/result.hpp"

namespace tz61::dns {

// The explorer's answer: one JSON object.
struct DNSExplorerCommit {
  std::string Commit;  // member "Commit"
};

// One element of the master's answer, a JSON array of objects.
struct DNSMasterCommit {
  std::string Type;    // member "type"
  std::string URI;     // member "uri"; picks out the registry's repository
  std::string Branch;  // member "branch"
  std::string Commit;  // member "commit"
};

// Both decoders accept exactly one JSON value with nothing but white space
// around it (no byte order mark, no NUL byte). Member names are matched
// ignoring the case of ASCII letters; other members are skipped whatever they
// hold, a number beyond the range of a double or an escaped lone surrogate
// included. A matching member must hold a string (without a lone surrogate)
// or null, else the whole decoding fails. A null
// leaves the record, element or field empty; of several matching members the
// last non-null one counts. Besides the records it yields, a decoding holds
// a few times the body's size at most while it runs (the most for one long
// string), whatever the body holds, and nothing once it returns.
//
// The explorer's answer: an object or null.
Result<DNSExplorerCommit> DecodeExplorerCommit(std::string_view body);
// The master's answer: an array or null, each element an object or null (a
// null element is kept as an empty record).
Result<std::vector<DNSMasterCommit>> DecodeMasterCommits(std::string_view body);

// Unicode simple lower-case mapping, code point by code point; nothing else
// changes. Invalid UTF-8 bytes (which the JSON reader never lets through)
// become U+FFFD.
std::string LowerCase(std::string_view text);

// The list as the "MasterCommit" log field shows it:
// "[{type uri branch commit} {...}]", "[]" when empty.
std::string FormatMasterCommits(const std::vector<DNSMasterCommit>& list);

}  // namespace tz61::dns
