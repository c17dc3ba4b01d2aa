#include "dns/registry/commit_json.hpp"

#include <array>
#include <exception>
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

// Fills records of text fields from the SAX events of one JSON text. The
// answer is one record (an object) or a list of records (an array of
// objects); either may be null. Members outside `names` are skipped with
// everything nested in them.
class RecordReader final : public json::json_sax_t {
 public:
  RecordReader(bool list, std::span<const std::string_view> names, std::string_view answer)
      : list_(list), names_(names), answer_(answer) {}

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
};

Result<std::vector<std::vector<std::string>>> ReadRecords(std::string_view body, bool list,
                                                          std::span<const std::string_view> names,
                                                          std::string_view answer) {
  // The JSON reader skips a byte order mark silently; only white space may
  // surround the value.
  if (body.starts_with("\xEF\xBB\xBF")) {
    return Fail("invalid character U+FEFF (byte order mark) before the JSON value");
  }
  RecordReader reader(list, names, answer);
  bool ok = false;
  try {
    ok = json::sax_parse(body.data(), body.data() + body.size(), &reader);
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
