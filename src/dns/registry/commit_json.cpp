#include "dns/registry/commit_json.hpp"

#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
#include <map>
#include <optional>
#include <span>

#include <utf8proc.h>
#include <nlohmann/json.hpp>

#include "service/log/log_value.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

using nlohmann::json;

enum class Kind { Null, Boolean, Number, String, Object, Array };

std::string_view KindName(Kind kind) {
  switch (kind) {
    case Kind::Null:
      return "null";
    case Kind::Boolean:
      return "boolean";
    case Kind::Number:
      return "number";
    case Kind::String:
      return "string";
    case Kind::Object:
      return "object";
    case Kind::Array:
      return "array";
  }
  return "value";
}

// --- Values the JSON reader refuses although the grammar holds ---
//
// The reader fails the whole text on a number beyond the range of a double
// ("1e999") and on a \u escape of a lone surrogate ("\udead"), wherever they
// stand. Both are sound JSON, and in a member that is skipped they must not
// matter. So before the text is read they are replaced, byte for byte, by
// values it takes ("0" and blanks, "\ufffd"), and each token (every string,
// key or value, number and literal, in order) that was changed is noted; the
// reader then refuses a changed string only where it is read.

bool IsDigit(char c) { return c >= '0' && c <= '9'; }

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The length of a JSON number at the start of `text`, 0 when there is none:
// -?(0|[1-9][0-9]*)(.[0-9]+)?([eE][+-]?[0-9]+)?
size_t NumberLength(std::string_view text) {
  size_t i = 0;
  const auto digits = [&] {
    const size_t from = i;
    while (i < text.size() && IsDigit(text[i])) ++i;
    return i > from;
  };
  if (i < text.size() && text[i] == '-') ++i;
  if (i < text.size() && text[i] == '0') {
    ++i;
  } else if (!digits()) {
    return 0;
  }
  if (i < text.size() && text[i] == '.') {
    ++i;
    if (!digits()) return 0;
  }
  if (i < text.size() && (text[i] == 'e' || text[i] == 'E')) {
    ++i;
    if (i < text.size() && (text[i] == '+' || text[i] == '-')) ++i;
    if (!digits()) return 0;
  }
  return i;
}

// The code unit of the \u escape at `at` (which starts with the backslash),
// or nothing when it is not one.
std::optional<unsigned> EscapedUnit(std::string_view text, size_t at) {
  if (at + 6 > text.size() || text[at] != '\\' || text[at + 1] != 'u') return std::nullopt;
  unsigned unit = 0;
  for (size_t k = 2; k < 6; ++k) {
    const int v = HexValue(text[at + k]);
    if (v < 0) return std::nullopt;
    unit = unit * 16 + static_cast<unsigned>(v);
  }
  return unit;
}

struct Neutralized {
  std::string text;
  std::map<size_t, std::string> changed_strings;  // token index -> the reader's own error
};

Neutralized Neutralize(std::string_view body) {
  Neutralized out{std::string(body), {}};
  std::string& text = out.text;
  size_t token = 0;
  size_t i = 0;
  while (i < text.size()) {
    const char c = text[i];
    if (c == '"') {
      std::optional<std::string> error;
      ++i;
      while (i < text.size() && text[i] != '"') {
        if (text[i] != '\\') {
          ++i;
          continue;
        }
        const auto unit = EscapedUnit(text, i);
        if (!unit) {
          i += 2;  // another escape; a broken one is the reader's to refuse
          continue;
        }
        if (*unit >= 0xD800 && *unit <= 0xDBFF) {
          const auto low = EscapedUnit(text, i + 6);
          if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
            i += 12;
            continue;
          }
          error = "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF";
        } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
          error = "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
        } else {
          i += 6;
          continue;
        }
        text.replace(i, 6, "\\ufffd");
        i += 6;
      }
      ++i;
      if (error) out.changed_strings.emplace(token, std::move(*error));
      ++token;
    } else if (c == '-' || IsDigit(c)) {
      const size_t n = NumberLength(std::string_view(text).substr(i));
      if (n == 0) break;  // the reader refuses it
      const std::string number = text.substr(i, n);
      if (std::isinf(std::strtod(number.c_str(), nullptr))) text.replace(i, n, "0" + std::string(n - 1, ' '));
      i += n;
      ++token;
    } else if (c >= 'a' && c <= 'z') {
      while (i < text.size() && text[i] >= 'a' && text[i] <= 'z') ++i;
      ++token;
    } else {
      ++i;  // white space, punctuation; anything else the reader refuses
    }
  }
  return out;
}

// Fills records of text fields from the SAX events of one JSON text. The
// answer is one record (an object) or a list of records (an array of
// objects); either may be null. Members outside `names` are skipped with
// everything nested in them.
class RecordReader final : public json::json_sax_t {
 public:
  RecordReader(bool list, std::span<const std::string_view> names, std::string_view answer,
               const std::map<size_t, std::string>& changed_strings)
      : list_(list), names_(names), answer_(answer), changed_strings_(changed_strings) {}

  std::vector<std::vector<std::string>> records;
  std::string error;

  bool null() override { return Scalar(Kind::Null, nullptr); }
  bool boolean(bool) override { return Scalar(Kind::Boolean, nullptr); }
  bool number_integer(number_integer_t) override { return Scalar(Kind::Number, nullptr); }
  bool number_unsigned(number_unsigned_t) override { return Scalar(Kind::Number, nullptr); }
  bool number_float(number_float_t, const string_t&) override { return Scalar(Kind::Number, nullptr); }
  bool string(string_t& value) override { return Scalar(Kind::String, &value); }
  bool binary(binary_t&) override { return Refuse("unexpected binary value"); }
  bool start_object(std::size_t) override { return Open(Kind::Object); }
  bool start_array(std::size_t) override { return Open(Kind::Array); }
  bool end_object() override { return Close(); }
  bool end_array() override { return Close(); }

  bool key(string_t& name) override {
    ++token_;
    if (skip_ > 0) return true;
    field_ = kSkip;
    for (size_t i = 0; i < names_.size(); ++i) {
      if (EqualsIgnoringAsciiCase(name, names_[i])) {
        field_ = static_cast<int>(i);
        break;
      }
    }
    return true;
  }

  bool parse_error(std::size_t, const std::string&, const nlohmann::detail::exception& ex) override {
    std::string_view text = ex.what();
    // Drop the library's "[json.exception.parse_error.101] " tag.
    if (!text.empty() && text.front() == '[') {
      if (const auto end = text.find("] "); end != std::string_view::npos) text.remove_prefix(end + 2);
    }
    return Refuse(std::string(text));
  }

 private:
  static constexpr int kSkip = -1;
  enum class Place { Top, List, Record, Done };

  bool Refuse(std::string message) {
    if (error.empty()) error = std::move(message);
    return false;
  }

  bool Scalar(Kind kind, string_t* text) {
    const size_t token = token_++;
    if (skip_ > 0) return true;
    switch (place_) {
      case Place::Top:
        if (kind == Kind::Null) {
          place_ = Place::Done;
          return true;
        }
        return RefuseAnswer(kind);
      case Place::List:
        if (kind == Kind::Null) {
          records.emplace_back(names_.size());
          return true;
        }
        return RefuseElement(kind);
      case Place::Record:
        if (field_ == kSkip || kind == Kind::Null) return true;
        if (kind != Kind::String) return RefuseField(kind);
        if (const auto changed = changed_strings_.find(token); changed != changed_strings_.end()) {
          return Refuse(changed->second);
        }
        records.back()[static_cast<size_t>(field_)] = std::move(*text);
        return true;
      case Place::Done:
        break;
    }
    return Refuse("unexpected value after the answer");
  }

  bool Open(Kind kind) {
    if (skip_ > 0) {
      ++skip_;
      return true;
    }
    switch (place_) {
      case Place::Top:
        if (list_ ? kind == Kind::Array : kind == Kind::Object) {
          if (list_) {
            place_ = Place::List;
          } else {
            records.emplace_back(names_.size());
            place_ = Place::Record;
          }
          return true;
        }
        return RefuseAnswer(kind);
      case Place::List:
        if (kind != Kind::Object) return RefuseElement(kind);
        records.emplace_back(names_.size());
        place_ = Place::Record;
        return true;
      case Place::Record:
        if (field_ != kSkip) return RefuseField(kind);
        skip_ = 1;
        return true;
      case Place::Done:
        break;
    }
    return Refuse("unexpected value after the answer");
  }

  bool Close() {
    if (skip_ > 0) {
      --skip_;
      return true;
    }
    place_ = (place_ == Place::Record && list_) ? Place::List : Place::Done;
    return true;
  }

  bool RefuseAnswer(Kind kind) {
    return Refuse("cannot decode a JSON " + std::string(KindName(kind)) + " as the " + std::string(answer_) +
                  " answer, which must be " + (list_ ? "an array" : "an object") + " or null");
  }
  bool RefuseElement(Kind kind) {
    return Refuse("cannot decode a JSON " + std::string(KindName(kind)) + " as an element of the " +
                  std::string(answer_) + " answer, which must be an object or null");
  }
  bool RefuseField(Kind kind) {
    return Refuse("cannot decode a JSON " + std::string(KindName(kind)) + " into member \"" +
                  std::string(names_[static_cast<size_t>(field_)]) + "\" of the " + std::string(answer_) +
                  " answer, which must be a string or null");
  }

  bool list_;
  std::span<const std::string_view> names_;
  std::string_view answer_;
  Place place_ = Place::Top;
  int skip_ = 0;  // depth inside a skipped member's object or array
  int field_ = kSkip;
  const std::map<size_t, std::string>& changed_strings_;
  size_t token_ = 0;  // the index of the next string, number or literal
};

Result<std::vector<std::vector<std::string>>> ReadRecords(std::string_view body, bool list,
                                                          std::span<const std::string_view> names,
                                                          std::string_view answer) {
  // The JSON reader skips a byte order mark silently; only white space may
  // surround the value.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character U+FEFF (byte order mark) before the JSON value");
  }
  const Neutralized input = Neutralize(body);
  RecordReader reader(list, names, answer, input.changed_strings);
  bool ok = false;
  try {
    ok = json::sax_parse(input.text.data(), input.text.data() + input.text.size(), &reader);
  } catch (const std::exception& e) {
    return Fail(e.what());
  }
  if (!ok) return Fail(reader.error.empty() ? "invalid JSON" : reader.error);
  // The JSON reader takes a NUL byte for the end of the input. A NUL before
  // or inside the value has made it fail already; one after the value is
  // anything but white space.
  if (body.find('\0') != std::string_view::npos) {
    return Fail("invalid character U+0000 (NUL) after the JSON value");
  }
  return std::move(reader.records);
}

constexpr std::array<std::string_view, 1> kExplorerNames = {"Commit"};
constexpr std::array<std::string_view, 4> kMasterNames = {"type", "uri", "branch", "commit"};

}  // namespace

Result<DNSExplorerCommit> DecodeExplorerCommit(std::string_view body) {
  auto records = ReadRecords(body, false, kExplorerNames, "explorer");
  if (!records) return tl::unexpected(records.error());
  DNSExplorerCommit commit;
  if (!records->empty()) commit.Commit = std::move(records->front()[0]);
  return commit;
}

Result<std::vector<DNSMasterCommit>> DecodeMasterCommits(std::string_view body) {
  auto records = ReadRecords(body, true, kMasterNames, "master");
  if (!records) return tl::unexpected(records.error());
  std::vector<DNSMasterCommit> list;
  list.reserve(records->size());
  for (auto& r : *records) {
    list.push_back(DNSMasterCommit{std::move(r[0]), std::move(r[1]), std::move(r[2]), std::move(r[3])});
  }
  return list;
}

std::string LowerCase(std::string_view text) {
  std::string out;
  out.reserve(text.size());
  const auto* p = reinterpret_cast<const utf8proc_uint8_t*>(text.data());
  auto left = static_cast<utf8proc_ssize_t>(text.size());
  while (left > 0) {
    // ASCII, as every commit hash is, maps without the Unicode tables, whose
    // pages then never need to be read.
    if (*p < 0x80) {
      out += AsciiLower(static_cast<char>(*p));
      ++p;
      --left;
      continue;
    }
    utf8proc_int32_t cp = 0;
    utf8proc_ssize_t n = utf8proc_iterate(p, left, &cp);
    if (n < 0) {
      cp = 0xFFFD;
      n = 1;
    }
    utf8proc_uint8_t buf[4];
    const utf8proc_ssize_t m = utf8proc_encode_char(utf8proc_tolower(cp), buf);
    out.append(reinterpret_cast<const char*>(buf), static_cast<size_t>(m));
    p += n;
    left -= n;
  }
  return out;
}

std::string FormatMasterCommits(const std::vector<DNSMasterCommit>& list) {
  std::vector<std::string> elements;
  elements.reserve(list.size());
  for (const auto& c : list) elements.push_back(FormatRecord({c.Type, c.URI, c.Branch, c.Commit}, false));
  return FormatList(elements);
}

}  // namespace tz61::dns
