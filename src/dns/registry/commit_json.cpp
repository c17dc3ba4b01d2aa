#include "dns/registry/commit_json.hpp"

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdlib>
#include <exception>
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
// values it takes ("0" and blanks, "\ufffd"), in a copy of the body made only
// when something needs replacing; the reader then refuses a changed string
// only where it is read. Nothing is kept per changed token: a string that is
// read and holds U+FFFD is looked up again in the body (see LoneSurrogates),
// so that an answer full of changed strings costs no more than its copy.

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

enum class Surrogate { None, High, Low };

// The reader's own error for a string whose last lone surrogate is `lone`.
std::string_view SurrogateError(Surrogate lone) {
  return lone == Surrogate::High ? "invalid string: surrogate U+D800..U+DBFF must be followed by U+DC00..U+DFFF"
                                 : "invalid string: surrogate U+DC00..U+DFFF must follow U+D800..U+DBFF";
}

// The tokens of a JSON text in order (every string, key or value, number and
// literal), numbered from 0 as the reader meets them. White space,
// punctuation and whatever else the reader refuses are passed over; the walk
// ends at a '-' or digit that starts no number (the reader refuses it).
class Tokens {
 public:
  explicit Tokens(std::string_view text) : text_(text) {}

  // Moves to the next token; false when there is none. For a string,
  // `on_lone(at)` is called for each escape of a lone surrogate in it, `at`
  // being the offset of its backslash.
  template <typename OnLone>
  bool Next(OnLone&& on_lone) {
    while (i_ < text_.size()) {
      const char c = text_[i_];
      begin_ = i_;
      lone_ = Surrogate::None;
      number_ = false;
      if (c == '"') {
        ScanString(on_lone);
      } else if (c == '-' || IsDigit(c)) {
        const size_t n = NumberLength(text_.substr(i_));
        if (n == 0) {
          i_ = text_.size();
          return false;
        }
        i_ += n;
        number_ = true;
      } else if (c >= 'a' && c <= 'z') {
        while (i_ < text_.size() && text_[i_] >= 'a' && text_[i_] <= 'z') ++i_;
      } else {
        ++i_;
        continue;
      }
      ++index_;
      return true;
    }
    return false;
  }

  // The current token: its index (the count of tokens so far less one), its
  // bytes, whether it is a number and, for a string, its last lone surrogate.
  size_t index() const { return index_ - 1; }
  std::string_view text() const { return text_.substr(begin_, i_ - begin_); }
  bool number() const { return number_; }
  Surrogate lone() const { return lone_; }
  bool started() const { return index_ > 0; }

 private:
  template <typename OnLone>
  void ScanString(OnLone& on_lone) {
    ++i_;
    while (i_ < text_.size() && text_[i_] != '"') {
      if (text_[i_] != '\\') {
        ++i_;
        continue;
      }
      const auto unit = EscapedUnit(text_, i_);
      if (!unit) {
        i_ += 2;  // another escape; a broken one is the reader's to refuse
        continue;
      }
      if (*unit >= 0xD800 && *unit <= 0xDBFF) {
        const auto low = EscapedUnit(text_, i_ + 6);
        if (low && *low >= 0xDC00 && *low <= 0xDFFF) {
          i_ += 12;
          continue;
        }
        lone_ = Surrogate::High;
      } else if (*unit >= 0xDC00 && *unit <= 0xDFFF) {
        lone_ = Surrogate::Low;
      } else {
        i_ += 6;
        continue;
      }
      on_lone(i_);
      i_ += 6;
    }
    i_ = std::min(i_ + 1, text_.size());
  }

  std::string_view text_;
  size_t i_ = 0;      // where the walk goes on
  size_t begin_ = 0;  // where the current token starts
  size_t index_ = 0;  // tokens walked
  bool number_ = false;
  Surrogate lone_ = Surrogate::None;
};

struct Neutralized {
  std::optional<std::string> text;  // the body with its replacements; none when it needs none
  bool lone_surrogates = false;     // some string held a lone surrogate escape
};

Neutralized Neutralize(std::string_view body) {
  Neutralized out;
  const auto copy = [&]() -> std::string& {
    if (!out.text) out.text.emplace(body);
    return *out.text;
  };
  Tokens tokens(body);
  const auto on_lone = [&](size_t at) {
    copy().replace(at, 6, "\\ufffd");
    out.lone_surrogates = true;
  };
  while (tokens.Next(on_lone)) {
    if (!tokens.number() || !std::isinf(std::strtod(std::string(tokens.text()).c_str(), nullptr))) continue;
    const size_t at = static_cast<size_t>(tokens.text().data() - body.data());
    std::string& text = copy();
    text.replace(at, tokens.text().size(), tokens.text().size(), ' ');
    text[at] = '0';
  }
  return out;
}

// Which lone surrogate, if any, a string token of the body held before
// Neutralize replaced it. Asked for tokens in increasing order, it walks the
// body once in all.
class LoneSurrogates {
 public:
  explicit LoneSurrogates(std::string_view body) : tokens_(body) {}

  Surrogate At(size_t token) {
    const auto ignore = [](size_t) {};
    while (!tokens_.started() || tokens_.index() < token) {
      if (!tokens_.Next(ignore)) return Surrogate::None;
    }
    return tokens_.index() == token ? tokens_.lone() : Surrogate::None;
  }

 private:
  Tokens tokens_;
};

// Fills records of text fields from the SAX events of one JSON text. The
// answer is one record (an object) or a list of records (an array of
// objects); either may be null. Members outside `names` are skipped with
// everything nested in them.
class RecordReader final : public json::json_sax_t {
 public:
  // `lone` answers for the body when Neutralize replaced a lone surrogate in
  // it, else it is null.
  RecordReader(bool list, std::span<const std::string_view> names, std::string_view answer, LoneSurrogates* lone)
      : list_(list), names_(names), answer_(answer), lone_(lone) {}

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
        // A replaced lone surrogate reads as U+FFFD.
        if (lone_ != nullptr && text->find("\xEF\xBF\xBD") != std::string::npos) {
          if (const Surrogate lone = lone_->At(token); lone != Surrogate::None) {
            return Refuse(std::string(SurrogateError(lone)));
          }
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
  LoneSurrogates* lone_;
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
  const std::string_view text = input.text ? std::string_view(*input.text) : body;
  LoneSurrogates lone(body);
  RecordReader reader(list, names, answer, input.lone_surrogates ? &lone : nullptr);
  bool ok = false;
  try {
    ok = json::sax_parse(text.data(), text.data() + text.size(), &reader);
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
  if (!records) return Forward(records);
  DNSExplorerCommit commit;
  if (!records->empty()) commit.Commit = std::move(records->front()[0]);
  return commit;
}

Result<std::vector<DNSMasterCommit>> DecodeMasterCommits(std::string_view body) {
  auto records = ReadRecords(body, true, kMasterNames, "master");
  if (!records) return Forward(records);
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
