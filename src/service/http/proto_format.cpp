/*
 * Appends a metric family to a string as a length-prefixed binary message or as text notation, on
 * many lines or on one. In binary a nested message is preceded by its byte length, so the size
 * functions work out the lengths from the inside out before the put functions write anything. The
 * two sets must agree byte for byte: a field added to one and not to the other makes the lengths
 * wrong and the output unreadable. Both text forms share one walk over the family and differ only
 * in how the writer lays out blanks, line ends and indent.
 */
#include "service/http/proto_format.hpp"

#include <cfloat>
#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <string_view>

namespace tz61 {
namespace {

// The messages of the Prometheus data model (proto/metrics.proto) written
// from the schema: the fields a family carries, in field-number order, as the
// protocol-buffer library writes them in binary and in its text notation.
// A family has its name, help and type; a series its labels and one value
// message after its type; a summary its count, sum and quantiles, a histogram
// its count, sum and buckets (count and upper bound each).
namespace field {
// MetricFamily
constexpr int kName = 1, kHelp = 2, kType = 3, kMetric = 4;
// Metric
constexpr int kLabel = 1, kGauge = 2, kCounter = 3, kSummary = 4, kUntyped = 5, kHistogram = 7;
// LabelPair
constexpr int kLabelName = 1, kLabelValue = 2;
// Gauge, Counter, Untyped
constexpr int kValue = 1;
// Summary and Histogram
constexpr int kSampleCount = 1, kSampleSum = 2, kQuantile = 3, kBucket = 3;
// Quantile
constexpr int kQuantileQuantile = 1, kQuantileValue = 2;
// Bucket
constexpr int kCumulativeCount = 1, kUpperBound = 2;
}  // namespace field

// The MetricType enum: its number and its name.
int TypeNumber(MetricType type) {
  // There is no default case, so a compiler can warn when an enumerator is added. A value outside
  // the enum falls through to 3, untyped.
  switch (type) {
    case MetricType::Counter:
      return 0;
    case MetricType::Gauge:
      return 1;
    case MetricType::Summary:
      return 2;
    case MetricType::Untyped:
      return 3;
    case MetricType::Histogram:
      return 4;
  }
  return 3;
}

// Has to pair with TypeNumber, so that the binary and text forms report the same type for a
// family.
const char* TypeName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "COUNTER";
    case MetricType::Gauge:
      return "GAUGE";
    case MetricType::Summary:
      return "SUMMARY";
    case MetricType::Untyped:
      return "UNTYPED";
    case MetricType::Histogram:
      return "HISTOGRAM";
  }
  return "UNTYPED";
}

// The field and message of a series's value, after the family's type.
int ValueField(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return field::kCounter;
    case MetricType::Gauge:
      return field::kGauge;
    case MetricType::Untyped:
      return field::kUntyped;
    case MetricType::Summary:
      return field::kSummary;
    case MetricType::Histogram:
      return field::kHistogram;
  }
  return field::kUntyped;
}

// The text counterpart of ValueField: both must choose the same value message for a type.
const char* ValueName(MetricType type) {
  switch (type) {
    case MetricType::Counter:
      return "counter";
    case MetricType::Gauge:
      return "gauge";
    case MetricType::Untyped:
      return "untyped";
    case MetricType::Summary:
      return "summary";
    case MetricType::Histogram:
      return "histogram";
  }
  return "untyped";
}

// --- Binary ---

constexpr int kVarint = 0, kFixed64 = 1, kLengthDelimited = 2;

// Seven bits go into each byte and zero still takes one: 127 needs 1 byte, 128 and 300 need 2.
size_t VarintSize(uint64_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

void PutVarint(std::string& out, uint64_t v) {
  // 64 bits in groups of seven make at most 10 bytes.
  char buf[10];
  size_t n = 0;
  // The lowest group goes first, and the high bit says that more follow: 300 becomes 0xAC (44 with
  // the high bit set), then 0x02.
  for (; v >= 0x80; v >>= 7) buf[n++] = static_cast<char>((v & 0x7f) | 0x80);
  buf[n++] = static_cast<char>(v);
  out.append(buf, n);
}

// The wire type sits in the low three bits: field 7, length-delimited, is 7 * 8 + 2 = 58. Field
// numbers up to 15 fit a one-byte tag, which covers those used here.
uint64_t Tag(int number, int wire_type) {
  return static_cast<uint64_t>(number) << 3 | static_cast<uint64_t>(wire_type);
}

// Tag, length and bytes: the name "up" in field 1 takes 1 + 1 + 2 = 4. An empty string still
// counts 2, since PutString writes it too.
size_t StringSize(int number, const std::string& s) {
  return VarintSize(Tag(number, kLengthDelimited)) + VarintSize(s.size()) + s.size();
}
size_t VarintFieldSize(int number, uint64_t v) { return VarintSize(Tag(number, kVarint)) + VarintSize(v); }
size_t DoubleSize(int number) { return VarintSize(Tag(number, kFixed64)) + 8; }
// Takes the size of the body alone and adds the tag and the length that PutMessageHead writes.
size_t MessageSize(int number, size_t body) {
  return VarintSize(Tag(number, kLengthDelimited)) + VarintSize(body) + body;
}

void PutString(std::string& out, int number, const std::string& s) {
  PutVarint(out, Tag(number, kLengthDelimited));
  PutVarint(out, s.size());
  out += s;
}
// Zero is written like any other value, for instance the type number of a counter; VarintFieldSize
// counts it the same way.
void PutVarintField(std::string& out, int number, uint64_t v) {
  PutVarint(out, Tag(number, kVarint));
  PutVarint(out, v);
}
void PutDouble(std::string& out, int number, double v) {
  PutVarint(out, Tag(number, kFixed64));
  uint64_t bits = 0;
  // Copies the bit pattern, so that NaN, infinities and negative zero pass through unchanged.
  std::memcpy(&bits, &v, sizeof bits);
  char buf[8];
  // The wire order is lowest byte first; shifting gives it whatever the byte order of the machine.
  // 1.0 is written as six zero bytes, then 0xF0, 0x3F.
  for (char& b : buf) {
    b = static_cast<char>(bits & 0xff);
    bits >>= 8;
  }
  out.append(buf, sizeof buf);
}
// The caller must follow this with exactly `body` bytes, as computed by the matching size
// function.
void PutMessageHead(std::string& out, int number, size_t body) {
  PutVarint(out, Tag(number, kLengthDelimited));
  PutVarint(out, body);
}

size_t LabelSize(const Label& l) {
  return StringSize(field::kLabelName, l.name) + StringSize(field::kLabelValue, l.value);
}
// Both fields are a tag and eight bytes, so a quantile is 18 bytes whatever its values.
size_t QuantileSize() { return DoubleSize(field::kQuantileQuantile) + DoubleSize(field::kQuantileValue); }
size_t BucketSize(const Bucket& b) {
  return VarintFieldSize(field::kCumulativeCount, b.cumulative_count) + DoubleSize(field::kUpperBound);
}

// Size of the value message without its own head; its cases must mirror those of PutValue.
size_t ValueSize(MetricType type, const Series& s) {
  switch (type) {
    case MetricType::Counter:
    case MetricType::Gauge:
    case MetricType::Untyped:
      return DoubleSize(field::kValue);
    case MetricType::Summary: {
      size_t n = VarintFieldSize(field::kSampleCount, s.sample_count) + DoubleSize(field::kSampleSum);
      // Quantiles are all of one size, 20 bytes each with the head, so a product is enough.
      // Buckets need a loop, because the width of their count varies.
      n += s.quantiles.size() * MessageSize(field::kQuantile, QuantileSize());
      return n;
    }
    case MetricType::Histogram: {
      size_t n = VarintFieldSize(field::kSampleCount, s.sample_count) + DoubleSize(field::kSampleSum);
      for (const Bucket& b : s.buckets) n += MessageSize(field::kBucket, BucketSize(b));
      return n;
    }
  }
  return 0;
}

// Counts what AppendDelimited writes inside one metric: the labels, then the value message. A
// counter without labels comes to 9 bytes of value and 2 of head, 11 in all.
size_t SeriesSize(MetricType type, const Series& s) {
  size_t n = 0;
  for (const Label& l : s.labels) n += MessageSize(field::kLabel, LabelSize(l));
  return n + MessageSize(ValueField(type), ValueSize(type, s));
}

void PutValue(std::string& out, MetricType type, const Series& s) {
  PutMessageHead(out, ValueField(type), ValueSize(type, s));
  switch (type) {
    case MetricType::Counter:
    case MetricType::Gauge:
    case MetricType::Untyped:
      PutDouble(out, field::kValue, s.value);
      return;
    case MetricType::Summary:
      PutVarintField(out, field::kSampleCount, s.sample_count);
      PutDouble(out, field::kSampleSum, s.sample_sum);
      for (const Quantile& q : s.quantiles) {
        PutMessageHead(out, field::kQuantile, QuantileSize());
        PutDouble(out, field::kQuantileQuantile, q.quantile);
        PutDouble(out, field::kQuantileValue, q.value);
      }
      return;
    case MetricType::Histogram:
      PutVarintField(out, field::kSampleCount, s.sample_count);
      PutDouble(out, field::kSampleSum, s.sample_sum);
      for (const Bucket& b : s.buckets) {
        PutMessageHead(out, field::kBucket, BucketSize(b));
        PutVarintField(out, field::kCumulativeCount, b.cumulative_count);
        PutDouble(out, field::kUpperBound, b.upper_bound);
      }
      return;
  }
}

// A varint32 length, then the MetricFamily message.
void AppendDelimited(std::string& out, const MetricFamily& family) {
  // The length prefix does not count itself. A counter named "up" with empty help and one series
  // without labels has 4 + 2 + 2 + 13 = 21 bytes, so the prefix is the single byte 21.
  size_t size = StringSize(field::kName, family.name) + StringSize(field::kHelp, family.help) +
                VarintFieldSize(field::kType, static_cast<uint64_t>(TypeNumber(family.type)));
  for (const Series& s : family.series) size += MessageSize(field::kMetric, SeriesSize(family.type, s));
  // Five more bytes leave room for the prefix of any 32-bit length.
  out.reserve(out.size() + size + 5);
  PutVarint(out, size);
  PutString(out, field::kName, family.name);
  PutString(out, field::kHelp, family.help);
  PutVarintField(out, field::kType, static_cast<uint64_t>(TypeNumber(family.type)));
  for (const Series& s : family.series) {
    // The size is computed again here rather than kept from the sum above, so the family must not
    // change during the call.
    PutMessageHead(out, field::kMetric, SeriesSize(family.type, s));
    for (const Label& l : s.labels) {
      PutMessageHead(out, field::kLabel, LabelSize(l));
      PutString(out, field::kLabelName, l.name);
      PutString(out, field::kLabelValue, l.value);
    }
    PutValue(out, family.type, s);
  }
}

// --- Text notation ---

// A string between double quotes, escaped as the library's text printer
// does it (C escapes, octal for every other byte that is not printable
// ASCII).
void AppendQuoted(std::string& out, std::string_view s) {
  out += '"';
  for (const char c : s) {
    switch (c) {
      case '\n':
        out += "\\n";
        break;
      case '\r':
        out += "\\r";
        break;
      case '\t':
        out += "\\t";
        break;
      case '"':
        out += "\\\"";
        break;
      case '\'':
        out += "\\'";
        break;
      case '\\':
        out += "\\\\";
        break;
      default: {
        // Unsigned, because a plain char may be negative for bytes from 0x80 up, which would upset
        // the comparisons and shifts below.
        const auto b = static_cast<unsigned char>(c);
        if (b < 0x20 || b >= 0x7f) {
          // Exactly three octal digits, so that a digit following in the string is not read as
          // part of the escape. Byte 0xC3 splits into 3, 0 and 3 and becomes \303.
          out += '\\';
          out += static_cast<char>('0' + (b >> 6));
          out += static_cast<char>('0' + ((b >> 3) & 7));
          out += static_cast<char>('0' + (b & 7));
        } else {
          out += c;
        }
      }
    }
  }
  out += '"';
}

// A double as the library's text printer writes it: 15 significant digits
// when they read back as the same value, else 17; inf, -inf and nan.
void AppendDouble(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "nan";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "inf" : "-inf";
    return;
  }
  // Enough for the longest case: sign, 17 digits, point and a five-character exponent make 24
  // characters, plus the terminator.
  char buf[32];
  std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG, v);
  // 0.1 survives 15 digits and stays 0.1. The sum 0.1 + 0.2 prints as 0.3, which reads back as
  // another value, so it is written as 0.30000000000000004; 17 digits are enough for any double.
  if (std::strtod(buf, nullptr) != v) std::snprintf(buf, sizeof buf, "%.*g", DBL_DIG + 2, v);
  out += buf;
}

// Fields in the multi-line notation (two blanks of indent per level, one
// field a line) or on a single line (each field followed by a blank).
class TextWriter {
 public:
  // Keeps a reference to the string, which must outlive the writer.
  TextWriter(std::string& out, bool single_line) : out_(out), single_line_(single_line) {}

  void Quoted(const char* name, std::string_view value) {
    AppendQuoted(Field(name), value);
    EndField();
  }
  void Double(const char* name, double value) {
    AppendDouble(Field(name), value);
    EndField();
  }
  void Unsigned(const char* name, uint64_t value) {
    Field(name) += std::to_string(value);
    EndField();
  }
  // The value goes out without quotes, as the notation wants for enum names.
  void Enum(const char* name, const char* value) {
    Field(name) += value;
    EndField();
  }
  // Each Open needs a matching Close: the depth sets the indent of all that follows.
  void Open(const char* name) {
    Indent();
    out_ += name;
    out_ += single_line_ ? " { " : " {\n";
    ++depth_;
  }
  void Close() {
    // Lowered before the indent, so that the closing brace lines up with the name that Open wrote.
    --depth_;
    Indent();
    out_ += single_line_ ? "} " : "}\n";
  }

 private:
  // Returns the output string, so that the caller appends the value right after the name and then
  // calls EndField.
  std::string& Field(const char* name) {
    Indent();
    out_ += name;
    out_ += ": ";
    return out_;
  }
  void EndField() { out_ += single_line_ ? ' ' : '\n'; }
  void Indent() {
    if (!single_line_) out_.append(2 * static_cast<size_t>(depth_), ' ');
  }

  std::string& out_;
  bool single_line_;
  int depth_ = 0;
};

// Keeps the field order of the binary form. On a single line, a counter without labels at 1 gives:
// metric { counter { value: 1 } }.
void WriteText(TextWriter& w, const MetricFamily& family) {
  w.Quoted("name", family.name);
  w.Quoted("help", family.help);
  w.Enum("type", TypeName(family.type));
  for (const Series& s : family.series) {
    w.Open("metric");
    for (const Label& l : s.labels) {
      w.Open("label");
      w.Quoted("name", l.name);
      w.Quoted("value", l.value);
      w.Close();
    }
    w.Open(ValueName(family.type));
    switch (family.type) {
      case MetricType::Counter:
      case MetricType::Gauge:
      case MetricType::Untyped:
        w.Double("value", s.value);
        break;
      case MetricType::Summary:
        w.Unsigned("sample_count", s.sample_count);
        w.Double("sample_sum", s.sample_sum);
        for (const Quantile& q : s.quantiles) {
          w.Open("quantile");
          w.Double("quantile", q.quantile);
          w.Double("value", q.value);
          w.Close();
        }
        break;
      case MetricType::Histogram:
        w.Unsigned("sample_count", s.sample_count);
        w.Double("sample_sum", s.sample_sum);
        for (const Bucket& b : s.buckets) {
          w.Open("bucket");
          w.Unsigned("cumulative_count", b.cumulative_count);
          w.Double("upper_bound", b.upper_bound);
          w.Close();
        }
        break;
    }
    // The first call closes the value message, the second the metric around it.
    w.Close();
    w.Close();
  }
}

// Multi-line: the message's text, then an empty line between families.
void AppendProtoText(std::string& out, const MetricFamily& family) {
  TextWriter w(out, false);
  WriteText(w, family);
  out += '\n';
}

// One line per family, without the printer's trailing blank.
void AppendProtoCompactText(std::string& out, const MetricFamily& family) {
  TextWriter w(out, true);
  WriteText(w, family);
  // In single-line form every field and closing brace leaves one blank behind, so just one has to
  // go.
  if (!out.empty() && out.back() == ' ') out.pop_back();
  out += '\n';
}

}  // namespace

void AppendProtoFamily(std::string& out, const MetricFamily& family, ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::ProtoDelimited:
      AppendDelimited(out, family);
      break;
    case ExpositionFormat::ProtoText:
      AppendProtoText(out, family);
      break;
    case ExpositionFormat::ProtoCompactText:
      AppendProtoCompactText(out, family);
      break;
    // Not a protocol-buffer form: nothing is appended.
    case ExpositionFormat::Text:
      break;
  }
}

}  // namespace tz61
