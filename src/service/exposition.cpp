/*
 * Writes metric families in the text format or one of three protocol-buffer forms, and chooses the
 * form from the request headers. NegotiateFormat parses the Accept header into ranges sorted by
 * preference and takes the first one that names a known format. WriteFamilies then appends family
 * after family to one output string: text is written straight from the library's structures, while
 * the other forms go through a generated protobuf message first. Gzip compresses the finished body
 * in a separate step. The compressor, kept per thread, is the only state that lasts between calls.
 */
#include "service/exposition.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <optional>
#include <string_view>

#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/text_format.h>
#include <zlib.h>

#include "proto/metrics.pb.h"

namespace tz61 {
namespace {

namespace pb = io::prometheus::client;

constexpr std::string_view kTextType = "text/plain; version=0.0.4; charset=utf-8";
constexpr std::string_view kProtoDelimitedType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited";
constexpr std::string_view kProtoTextType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text";
constexpr std::string_view kProtoCompactTextType =
    "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text";

// ---- Header parsing ----

std::string_view TrimBlanks(std::string_view s) {
  // Strips spaces and tabs, the blanks HTTP allows around list items and parameters; line breaks
  // are left in place.
  const auto blank = [](char c) { return c == ' ' || c == '\t'; };
  while (!s.empty() && blank(s.front())) s.remove_prefix(1);
  while (!s.empty() && blank(s.back())) s.remove_suffix(1);
  return s;
}

// Changes ASCII letters only and so does not depend on the process locale.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// Splits at `sep`, keeping empty parts.
std::vector<std::string_view> Split(std::string_view s, char sep) {
  // There is at least one part, even for empty input, and ParseAccept relies on that when it reads
  // the first piece unchecked. "a,,b" gives "a", "" and "b".
  std::vector<std::string_view> parts;
  size_t start = 0;
  while (true) {
    const size_t pos = s.find(sep, start);
    if (pos == std::string_view::npos) {
      parts.push_back(s.substr(start));
      return parts;
    }
    parts.push_back(s.substr(start, pos - start));
    start = pos + 1;
  }
}

// One entry of an Accept header. It owns copies of its strings, so it does not depend on the
// header's storage. The quality is kept apart from the other parameters and stays 1 when none is
// given.
struct MediaRange {
  std::string type;
  std::string subtype;
  std::vector<std::pair<std::string, std::string>> params;  // name lower-cased
  double q = 1.0;

  // Returns the first match when a name is repeated, or null. The pointer refers into this range
  // and is valid while the range lives unchanged.
  const std::string* Param(std::string_view name) const {
    for (const auto& [n, v] : params) {
      if (n == name) return &v;
    }
    return nullptr;
  }
};

// An unparsable quality counts as 0, so a garbled preference never wins.
double ParseQuality(std::string_view text) {
  double q = 0;
  const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
  // The number must fill the whole text, so "0.5x" and an empty value give 0. std::from_chars also
  // reads "inf" and "nan"; a NaN must not get through, because it would break the strict ordering
  // that the sort in ParseAccept requires.
  if (ec != std::errc() || end != text.data() + text.size() || !std::isfinite(q)) return 0;
  return q;
}

// Entries that are not of the form type/subtype are skipped one by one instead of failing the
// header, so an empty or garbled header gives an empty or shorter list.
std::vector<MediaRange> ParseAccept(std::string_view accept) {
  std::vector<MediaRange> ranges;
  for (const std::string_view part : Split(accept, ',')) {
    const auto pieces = Split(part, ';');
    const std::string_view media = TrimBlanks(pieces[0]);
    const size_t slash = media.find('/');
    if (slash == std::string_view::npos) continue;
    MediaRange range;
    range.type = Lower(TrimBlanks(media.substr(0, slash)));
    range.subtype = Lower(TrimBlanks(media.substr(slash + 1)));
    if (range.type.empty() || range.subtype.empty()) continue;
    for (size_t i = 1; i < pieces.size(); ++i) {
      const size_t eq = pieces[i].find('=');
      if (eq == std::string_view::npos) continue;
      const std::string name = Lower(TrimBlanks(pieces[i].substr(0, eq)));
      std::string_view value = TrimBlanks(pieces[i].substr(eq + 1));
      // The length test keeps a lone quote from being taken as both the opening and the closing
      // one.
      if (value.size() >= 2 && value.front() == '"' && value.back() == '"') {
        value = value.substr(1, value.size() - 2);
      }
      if (name == "q") {
        range.q = ParseQuality(value);
      } else {
        range.params.emplace_back(name, std::string(value));
      }
    }
    ranges.push_back(std::move(range));
  }
  // Stable, so ranges of equal quality keep the client's order. With "text/plain;q=0.5,
  // application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited"
  // the second range has quality 1, moves to the front and is chosen.
  std::stable_sort(ranges.begin(), ranges.end(), [](const auto& a, const auto& b) { return a.q > b.q; });
  return ranges;
}

// The format a range names, or none.
std::optional<ExpositionFormat> FormatOf(const MediaRange& range) {
  if (range.type == "application" && range.subtype == "vnd.google.protobuf") {
    const std::string* proto = range.Param("proto");
    const std::string* encoding = range.Param("encoding");
    if (proto == nullptr || *proto != "io.prometheus.client.MetricFamily" || encoding == nullptr) {
      return std::nullopt;
    }
    if (*encoding == "delimited") return ExpositionFormat::ProtoDelimited;
    if (*encoding == "text") return ExpositionFormat::ProtoText;
    if (*encoding == "compact-text") return ExpositionFormat::ProtoCompactText;
    return std::nullopt;
  }
  if (range.type == "text" && range.subtype == "plain") {
    const std::string* version = range.Param("version");
    // A missing or empty version is taken as 0.0.4; a different one leaves the range unmatched, so
    // a later range can still decide.
    if (version == nullptr || version->empty() || *version == "0.0.4") return ExpositionFormat::Text;
  }
  return std::nullopt;
}

// ---- Text format 0.0.4 ----

// Backslash and line feed escaped, and the double quote in label values;
// runs without them are appended whole.
void AppendEscaped(std::string& out, std::string_view text, bool quote) {
  const char* run = text.data();
  const char* const end = run + text.size();
  for (const char* at = run; at != end; ++at) {
    const char c = *at;
    if (c != '\\' && c != '\n' && (!quote || c != '"')) continue;
    // run marks the first byte not yet copied. On a special character the pending bytes go out
    // first, then the escape, and run moves past it. In a label value, a"b becomes a, backslash,
    // quote, b, with the last b written by the append after the loop.
    out.append(run, static_cast<size_t>(at - run));
    out += '\\';
    out += c == '\n' ? 'n' : c;
    run = at + 1;
  }
  out.append(run, static_cast<size_t>(end - run));
}

// FormatFloat's text (shortest round-trip digits, scientific with a two-digit
// exponent at least when the exponent is >= 6 or < -4) without a string of
// its own.
void AppendFloat(std::string& out, double v) {
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  char buf[64];
  // Printed in scientific form first because that shows the decimal exponent after rounding to the
  // shortest digits. 1000000 gives "1e+06" and stays so; 123456 gives exponent 5 and is printed
  // again as "123456"; 0.0001 gives exponent -4 and becomes "0.0001", while 0.00001 stays "1e-05".
  const auto sci = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  const char* e = sci.ptr;
  while (e != buf && *(e - 1) != 'e') --e;
  int exponent = 0;
  // std::from_chars accepts a minus sign but not a plus sign, so a plus is stepped over.
  std::from_chars(e + (*e == '+' ? 1 : 0), sci.ptr, exponent);
  if (exponent < -4 || exponent >= 6) {
    out.append(buf, static_cast<size_t>(sci.ptr - buf));
    return;
  }
  // Reuses the buffer, as the scientific text is no longer needed. With the exponent between -4
  // and 5 the fixed form is short and fits easily.
  const auto fixed = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
  out.append(buf, static_cast<size_t>(fixed.ptr - buf));
}

// About the length of a family's text, so that the output grows once; a
// sample's value takes at most 24 characters.
size_t TextSizeHint(const prometheus::MetricFamily& family) {
  // The name stands in both the HELP and the TYPE line, and 32 covers their fixed words. A gauge
  // "up" with a one-character help text and one series without labels gives 4 + 1 + 32, plus 2 + 2
  // + 40, so 81. Added escape characters are not counted, so this is an estimate and not a limit.
  size_t size = 2 * family.name.size() + family.help.size() + 32;
  for (const auto& metric : family.metric) {
    // Two for the braces; the 4 added per label stands for the equals sign, two quotes and a
    // comma.
    size_t labels = 2;
    for (const auto& label : metric.label) labels += label.name.size() + label.value.size() + 4;
    size_t samples = 1;
    // The extra lines are _sum and _count; a histogram may also need an added +Inf bucket, hence 3
    // below.
    if (family.type == prometheus::MetricType::Summary) samples = metric.summary.quantile.size() + 2;
    if (family.type == prometheus::MetricType::Histogram) samples = metric.histogram.bucket.size() + 3;
    size += samples * (family.name.size() + labels + 40);
  }
  return size;
}

std::string_view TypeName(prometheus::MetricType type) {
  // Without a default case the compiler can warn when the enum gains a value. At run time an
  // unknown value falls out of the switch and is reported as untyped.
  switch (type) {
    case prometheus::MetricType::Counter:
      return "counter";
    case prometheus::MetricType::Gauge:
      return "gauge";
    case prometheus::MetricType::Summary:
      return "summary";
    case prometheus::MetricType::Histogram:
      return "histogram";
    case prometheus::MetricType::Untyped:
      break;
  }
  return "untyped";
}

// One sample line: name+suffix, the series' labels plus an optional extra one
// (quantile or le), the value.
void AppendSample(std::string& out, const std::string& name, std::string_view suffix,
                  const prometheus::ClientMetric& metric, std::string_view extra_name, double extra_value,
                  double value) {
  out += name;
  out += suffix;
  // An empty extra_name means there is no extra label, and extra_value is then ignored. Braces are
  // left out when there is nothing to put in them. A bucket line looks like
  // name_bucket{op="a",le="0.5"} 3, with the series' own labels first.
  if (!metric.label.empty() || !extra_name.empty()) {
    out += '{';
    bool first = true;
    for (const auto& label : metric.label) {
      if (!first) out += ',';
      first = false;
      out += label.name;
      out += "=\"";
      AppendEscaped(out, label.value, true);
      out += '"';
    }
    if (!extra_name.empty()) {
      if (!first) out += ',';
      out += extra_name;
      out += "=\"";
      AppendFloat(out, extra_value);
      out += '"';
    }
    out += '}';
  }
  out += ' ';
  AppendFloat(out, value);
  out += '\n';
}

// Appends the HELP and TYPE lines, then the samples. The family's type decides which member of a
// metric is read, so the type and the filled member have to agree.
void AppendTextFamily(std::string& out, const prometheus::MetricFamily& family) {
  out += "# HELP ";
  out += family.name;
  out += ' ';
  // Quotes stay as they are in help text, which is not enclosed in quotes; a line feed has to be
  // escaped, or it would start a new line of the format.
  AppendEscaped(out, family.help, false);
  out += "\n# TYPE ";
  out += family.name;
  out += ' ';
  out += TypeName(family.type);
  out += '\n';
  for (const auto& metric : family.metric) {
    switch (family.type) {
      case prometheus::MetricType::Counter:
        AppendSample(out, family.name, "", metric, "", 0, metric.counter.value);
        break;
      case prometheus::MetricType::Gauge:
        AppendSample(out, family.name, "", metric, "", 0, metric.gauge.value);
        break;
      case prometheus::MetricType::Untyped:
        AppendSample(out, family.name, "", metric, "", 0, metric.untyped.value);
        break;
      case prometheus::MetricType::Summary:
        for (const auto& q : metric.summary.quantile) {
          AppendSample(out, family.name, "", metric, "quantile", q.quantile, q.value);
        }
        AppendSample(out, family.name, "_sum", metric, "", 0, metric.summary.sample_sum);
        // Counts go through the same number formatting as other values, so one million prints as
        // "1e+06".
        AppendSample(out, family.name, "_count", metric, "", 0,
                     static_cast<double>(metric.summary.sample_count));
        break;
      case prometheus::MetricType::Histogram: {
        const auto& h = metric.histogram;
        bool has_inf = false;
        // Bucket counts arrive cumulative and are written in the order given; nothing is summed or
        // sorted here.
        for (const auto& b : h.bucket) {
          AppendSample(out, family.name, "_bucket", metric, "le", b.upper_bound,
                       static_cast<double>(b.cumulative_count));
          // Remembered so that a source with its own infinite bucket does not get a second line
          // with the same name and labels.
          has_inf = has_inf || std::isinf(b.upper_bound);
        }
        // The +Inf bucket is implied by the count when a source leaves it out.
        if (!has_inf) {
          AppendSample(out, family.name, "_bucket", metric, "le", INFINITY,
                       static_cast<double>(h.sample_count));
        }
        AppendSample(out, family.name, "_sum", metric, "", 0, h.sample_sum);
        AppendSample(out, family.name, "_count", metric, "", 0, static_cast<double>(h.sample_count));
        break;
      }
    }
  }
}

// ---- Protocol-buffer forms ----

pb::MetricType ProtoType(prometheus::MetricType type) {
  switch (type) {
    case prometheus::MetricType::Counter:
      return pb::COUNTER;
    case prometheus::MetricType::Gauge:
      return pb::GAUGE;
    case prometheus::MetricType::Summary:
      return pb::SUMMARY;
    case prometheus::MetricType::Histogram:
      return pb::HISTOGRAM;
    case prometheus::MetricType::Untyped:
      break;
  }
  return pb::UNTYPED;
}

// Copies one family into a message that owns its strings. Names, help and label values go in
// unescaped, since the binary form needs no escaping and the text printer does its own. Unlike the
// text format, no +Inf bucket is added when the source leaves it out.
pb::MetricFamily ToProto(const prometheus::MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  out.set_help(family.help);
  out.set_type(ProtoType(family.type));
  for (const auto& metric : family.metric) {
    pb::Metric* m = out.add_metric();
    for (const auto& label : metric.label) {
      pb::LabelPair* pair = m->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type) {
      case prometheus::MetricType::Counter:
        // The mutable accessor creates the submessage, so a counter of 0 is still present in the
        // output.
        m->mutable_counter()->set_value(metric.counter.value);
        break;
      case prometheus::MetricType::Gauge:
        m->mutable_gauge()->set_value(metric.gauge.value);
        break;
      case prometheus::MetricType::Untyped:
        m->mutable_untyped()->set_value(metric.untyped.value);
        break;
      case prometheus::MetricType::Summary: {
        pb::Summary* s = m->mutable_summary();
        s->set_sample_count(metric.summary.sample_count);
        s->set_sample_sum(metric.summary.sample_sum);
        for (const auto& q : metric.summary.quantile) {
          pb::Quantile* pq = s->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case prometheus::MetricType::Histogram: {
        pb::Histogram* h = m->mutable_histogram();
        h->set_sample_count(metric.histogram.sample_count);
        h->set_sample_sum(metric.histogram.sample_sum);
        for (const auto& b : metric.histogram.bucket) {
          pb::Bucket* pbk = h->add_bucket();
          pbk->set_cumulative_count(b.cumulative_count);
          pbk->set_upper_bound(b.upper_bound);
        }
        break;
      }
    }
  }
  return out;
}

void AppendDelimited(std::string& out, const pb::MetricFamily& message) {
  // This call also stores the sizes of the nested messages, which the serialisation below reads
  // back. It has to come first, and the message must not change in between.
  const size_t size = message.ByteSizeLong();
  uint8_t prefix[5];  // the longest varint32
  uint8_t* end =
      google::protobuf::io::CodedOutputStream::WriteVarint32ToArray(static_cast<uint32_t>(size), prefix);
  // The length goes before the message so that a reader can split the stream. It takes one to five
  // bytes: a message of 300 bytes gets the two bytes AC 02.
  out.append(reinterpret_cast<const char*>(prefix), static_cast<size_t>(end - prefix));
  const size_t at = out.size();
  // The string is grown first so that the message is written straight into it, without a temporary
  // copy.
  out.resize(at + size);
  message.SerializeWithCachedSizesToArray(reinterpret_cast<uint8_t*>(out.data() + at));
}

// Multi-line: the message's text, then an empty line between families.
void AppendProtoText(std::string& out, const pb::MetricFamily& message) {
  // A string of its own is needed because PrintToString replaces the content of its target, which
  // would wipe out the families already written.
  std::string text;
  google::protobuf::TextFormat::PrintToString(message, &text);
  out += text;
  out += '\n';
}

// Single line per family, the printer's trailing blank removed.
void AppendProtoCompactText(std::string& out, const pb::MetricFamily& message) {
  google::protobuf::TextFormat::Printer printer;
  printer.SetSingleLineMode(true);
  std::string text;
  printer.PrintToString(message, &text);
  while (!text.empty() && text.back() == ' ') text.pop_back();
  out += text;
  out += '\n';
}

}  // namespace

ExpositionFormat NegotiateFormat(std::string_view accept) {
  // The ranges come sorted, so the first one that names a format wins, and unknown types ahead of
  // it are passed over.
  for (const MediaRange& range : ParseAccept(accept)) {
    if (const auto format = FormatOf(range)) return *format;
  }
  return ExpositionFormat::Text;
}

// The returned views point to constants that live as long as the process, so callers may keep
// them.
std::string_view ContentType(ExpositionFormat format) {
  switch (format) {
    case ExpositionFormat::ProtoDelimited:
      return kProtoDelimitedType;
    case ExpositionFormat::ProtoText:
      return kProtoTextType;
    case ExpositionFormat::ProtoCompactText:
      return kProtoCompactTextType;
    case ExpositionFormat::Text:
      break;
  }
  return kTextType;
}

bool AcceptsGzip(std::string_view accept_encoding) {
  for (const std::string_view part : Split(accept_encoding, ',')) {
    const std::string_view coding = TrimBlanks(part);
    // The semicolon in the prefix test lets parameters follow while keeping longer names that
    // merely begin with gzip from matching.
    if (coding == "gzip" || coding.starts_with("gzip;")) return true;
  }
  return false;
}

// Appends to out and keeps what is already there. An empty list of families adds nothing.
void WriteFamilies(const std::vector<prometheus::MetricFamily>& families, ExpositionFormat format,
                   std::string& out) {
  if (format == ExpositionFormat::Text) {
    // Starts from the present size because reserve takes the total capacity, not the amount to
    // add. The protobuf forms have no estimate and let the string grow as needed.
    size_t hint = out.size();
    for (const auto& family : families) hint += TextSizeHint(family);
    out.reserve(hint);
  }
  for (const auto& family : families) {
    switch (format) {
      case ExpositionFormat::Text:
        AppendTextFamily(out, family);
        break;
      case ExpositionFormat::ProtoDelimited:
        AppendDelimited(out, ToProto(family));
        break;
      case ExpositionFormat::ProtoText:
        AppendProtoText(out, ToProto(family));
        break;
      case ExpositionFormat::ProtoCompactText:
        AppendProtoCompactText(out, ToProto(family));
        break;
    }
  }
}

std::string WriteText(const std::vector<prometheus::MetricFamily>& families) {
  std::string out;
  WriteFamilies(families, ExpositionFormat::Text, out);
  return out;
}

Result<std::string> Gzip(std::string_view data) {
  // One compressor per thread, reset between uses: its state (about 270 kB)
  // is allocated once instead of at every scrape.
  struct Deflater {
    z_stream stream{};
    bool ready = false;
    ~Deflater() {
      // Runs at thread exit. A stream that was never set up has nothing to release, which is what
      // the flag records.
      if (ready) deflateEnd(&stream);
    }
  };
  thread_local Deflater deflater;
  z_stream& stream = deflater.stream;
  if (!deflater.ready) {
    // Zeroed again so that an attempt after a failed setup starts from a known state; null
    // allocator fields make zlib use its default ones.
    stream = z_stream{};
    // 15 is zlib's largest window, and adding 16 asks for a gzip header and trailer instead of the
    // zlib ones.
    if (deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY) != Z_OK) {
      return Fail("gzip: cannot initialise the compressor");
    }
    // Set only after success, so a failed setup is tried again at the next call on this thread.
    deflater.ready = true;
  } else if (deflateReset(&stream) != Z_OK) {
    return Fail("gzip: cannot reset the compressor");
  }
  std::string out;
  // Has to follow the setup or reset, since the bound depends on the stream's parameters,
  // including the gzip wrapper.
  out.resize(deflateBound(&stream, static_cast<uLong>(data.size())));
  // The cast is there because zlib declares the input pointer without const; deflate reads the
  // input and does not write to it.
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  stream.next_out = reinterpret_cast<Bytef*>(out.data());
  stream.avail_out = static_cast<uInt>(out.size());
  int rc = deflate(&stream, Z_FINISH);
  // deflateBound is an upper bound for one call, but keep going if it was not.
  while (rc == Z_OK || rc == Z_BUF_ERROR) {
    // Taken before the resize, while avail_out still refers to the old size. The output pointer is
    // then set anew because growing the string may move it. A full buffer of 100 bytes grows to
    // 264 and writing goes on at offset 100.
    const size_t used = out.size() - stream.avail_out;
    out.resize(out.size() * 2 + 64);
    stream.next_out = reinterpret_cast<Bytef*>(out.data() + used);
    stream.avail_out = static_cast<uInt>(out.size() - used);
    rc = deflate(&stream, Z_FINISH);
  }
  const size_t used = out.size() - stream.avail_out;
  // The stream outlives this call, but the input and the output string may not, so their addresses
  // are cleared. This comes before the result test and so covers failure as well.
  stream.next_in = nullptr;
  stream.next_out = nullptr;
  if (rc != Z_STREAM_END) return Fail("gzip: compression failed");
  // Cuts the string from its estimated size to the bytes written; leftover bytes would otherwise
  // follow the gzip trailer.
  out.resize(used);
  return out;
}

}  // namespace tz61
