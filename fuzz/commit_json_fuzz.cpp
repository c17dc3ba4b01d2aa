// Feeds answer bodies to both JSON decoders of the commit source and the
// values they yield to LowerCase. Traps when a decoder accepts what the JSON
// library rejects for any reason but a lone surrogate escape or a number out
// of range (which a skipped member may hold), when its records disagree with the library's reading where
// that is unambiguous (one member matching the name ignoring case, holding a
// string), when both decoders accept anything but an empty answer, or when
// LowerCase yields invalid UTF-8 or changes its own output.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "dns/registry/commit_json.hpp"
#include "service/util/text.hpp"

namespace {

using namespace tz61::dns;
using nlohmann::json;
using tz61::EqualsIgnoringAsciiCase;
using tz61::Utf8SequenceLength;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool ValidUtf8(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    const size_t n = Utf8SequenceLength(s, i);
    if (n == 0) return false;
    i += n;
  }
  return true;
}

void CheckLowerCase(std::string_view text) {
  const std::string lower = LowerCase(text);
  Require(ValidUtf8(lower));
  Require(LowerCase(lower) == lower);
}

// The value the decoders must yield for `name` in `object` when the library's
// reading decides it: no member matching ignoring case gives "", exactly one
// holding a string gives that string; anything else is left undecided.
std::optional<std::string> Expected(const json& object, std::string_view name) {
  const json* match = nullptr;
  for (const auto& [key, value] : object.items()) {
    if (!EqualsIgnoringAsciiCase(key, name)) continue;
    if (match != nullptr) return std::nullopt;
    match = &value;
  }
  if (match == nullptr) return std::string();
  if (match->is_string()) return match->get<std::string>();
  Require(match->is_null());  // a decoder that succeeded saw only strings and nulls
  return std::nullopt;
}

void CheckField(const json& object, std::string_view name, const std::string& decoded) {
  if (const auto expected = Expected(object, name)) Require(decoded == *expected);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view body(reinterpret_cast<const char*>(data), size);
  const auto explorer = DecodeExplorerCommit(body);
  const auto master = DecodeMasterCommits(body);

  if (explorer || master) {
    if (!json::accept(body)) {
      // The decoders skip a member they do not read whatever its value while
      // the grammar holds, and the grammar admits a lone surrogate escape and
      // a number beyond a double's range, which the library refuses: those
      // are the only refusals a decoder may pass over.
      try {
        (void)json::parse(body);
      } catch (const json::exception& e) {
        const std::string_view what = e.what();
        Require(what.find("surrogate") != std::string_view::npos || e.id == 406);
      }
      CheckLowerCase(body);
      return 0;
    }
    const json value = json::parse(body);
    if (explorer) {
      Require(value.is_null() || value.is_object());
      if (value.is_object()) CheckField(value, "Commit", explorer->Commit);
      CheckLowerCase(explorer->Commit);
    }
    if (master) {
      Require(value.is_null() || value.is_array());
      if (value.is_array()) {
        Require(value.size() == master->size());
        for (size_t i = 0; i < master->size(); ++i) {
          const json& element = value[i];
          const DNSMasterCommit& c = (*master)[i];
          Require(element.is_null() || element.is_object());
          if (element.is_null()) {
            Require(c.Type.empty() && c.URI.empty() && c.Branch.empty() && c.Commit.empty());
            continue;
          }
          CheckField(element, "type", c.Type);
          CheckField(element, "uri", c.URI);
          CheckField(element, "branch", c.Branch);
          CheckField(element, "commit", c.Commit);
          CheckLowerCase(c.Commit);
        }
      }
      const std::string shown = FormatMasterCommits(*master);
      Require(shown.size() >= 2 && shown.front() == '[' && shown.back() == ']');
    }
    // Only null suits both answers.
    if (explorer && master) Require(value.is_null() && explorer->Commit.empty() && master->empty());
  } else {
    Require(!explorer.error().message.empty() && !master.error().message.empty());
  }
  CheckLowerCase(body);
  return 0;
}
