/*
 * Checks that AppendProtoFamily writes the delimited, text and compact text forms of metric
 * families as the protobuf library would. The round-trip tests encode the shared fixture with
 * Proto, parse the output with the library and hand the messages to ExpectSameAsFixture. The byte
 * test goes the other way: LibraryMessage turns each family into a library message, the library
 * prints it, and both outputs must be equal. The first kind accepts any valid encoding, the second
 * pins the exact one.
 */
#include "service/http/proto_format.hpp"

#include <cmath>
#include <limits>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>

#include "proto/metrics.pb.h"
#include "support/exposition_fixture.hpp"

namespace tz61 {
namespace {

namespace pb = io::prometheus::client;
using testing::FixtureFamilies;

// The families one after the other in `format`.
std::string Proto(const std::vector<MetricFamily>& families, ExpositionFormat format) {
  std::string out;
  for (const auto& family : families) AppendProtoFamily(out, family, format);
  return out;
}

// Compares what the protobuf forms carry with the fixture field by field.
void ExpectSameAsFixture(const std::vector<pb::MetricFamily>& decoded) {
  // Families are paired by index, so they must come in fixture order. The size ASSERTs guard the
  // indexing after them, but they leave only this helper: the calling test runs on.
  const auto fixture = FixtureFamilies();
  ASSERT_EQ(decoded.size(), fixture.size());
  for (size_t i = 0; i < fixture.size(); ++i) {
    const auto& want = fixture[i];
    const auto& got = decoded[i];
    SCOPED_TRACE(want.name);
    EXPECT_EQ(got.name(), want.name);
    EXPECT_EQ(got.help(), want.help);
    ASSERT_EQ(got.metric_size(), static_cast<int>(want.series.size()));
    for (size_t j = 0; j < want.series.size(); ++j) {
      const auto& wm = want.series[j];
      const auto& gm = got.metric(static_cast<int>(j));
      ASSERT_EQ(gm.label_size(), static_cast<int>(wm.labels.size()));
      for (size_t k = 0; k < wm.labels.size(); ++k) {
        EXPECT_EQ(gm.label(static_cast<int>(k)).name(), wm.labels[k].name);
        EXPECT_EQ(gm.label(static_cast<int>(k)).value(), wm.labels[k].value);
      }
      EXPECT_FALSE(gm.has_timestamp_ms());
      // NaN is unequal to itself, so a plain == would fail for a gauge correctly decoded as NaN.
      // Here NaN against NaN is true and NaN against 1 is false. 0.0 and -0.0 count as equal.
      const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
      switch (want.type) {
        case MetricType::Counter:
          EXPECT_EQ(got.type(), pb::COUNTER);
          EXPECT_EQ(gm.counter().value(), wm.value);
          break;
        case MetricType::Gauge:
          EXPECT_EQ(got.type(), pb::GAUGE);
          // An absent gauge message reads as value 0 through the accessor, so a gauge of 0 would
          // pass without this check.
          ASSERT_TRUE(gm.has_gauge());
          EXPECT_TRUE(same(gm.gauge().value(), wm.value)) << gm.gauge().value();
          break;
        case MetricType::Untyped:
          EXPECT_EQ(got.type(), pb::UNTYPED);
          EXPECT_EQ(gm.untyped().value(), wm.value);
          break;
        case MetricType::Summary:
          EXPECT_EQ(got.type(), pb::SUMMARY);
          EXPECT_EQ(gm.summary().sample_count(), wm.sample_count);
          EXPECT_EQ(gm.summary().sample_sum(), wm.sample_sum);
          // The expected numbers are spelled out and not read from `want`, so a change to the
          // fixture's summary or histogram has to be made here too.
          ASSERT_EQ(gm.summary().quantile_size(), 2);
          EXPECT_EQ(gm.summary().quantile(1).quantile(), 0.99);
          EXPECT_EQ(gm.summary().quantile(1).value(), 0.25);
          break;
        case MetricType::Histogram:
          EXPECT_EQ(got.type(), pb::HISTOGRAM);
          EXPECT_EQ(gm.histogram().sample_count(), 3u);
          EXPECT_EQ(gm.histogram().sample_sum(), 1536);
          ASSERT_EQ(gm.histogram().bucket_size(), 2);
          EXPECT_EQ(gm.histogram().bucket(1).upper_bound(), 1024);
          EXPECT_EQ(gm.histogram().bucket(1).cumulative_count(), 3u);
          break;
      }
    }
  }
}

TEST(ExpositionProto, DelimitedDecodesBack) {
  const std::string out = Proto(FixtureFamilies(), ExpositionFormat::ProtoDelimited);
  google::protobuf::io::ArrayInputStream input(out.data(), static_cast<int>(out.size()));
  std::vector<pb::MetricFamily> decoded;
  while (true) {
    pb::MetricFamily family;
    bool clean_eof = false;
    // The parser returns false both at the end of the input and on broken data. clean_eof is true
    // only if the input ended exactly between two messages, which tells a truncated last family
    // from a normal end.
    if (!google::protobuf::util::ParseDelimitedFromZeroCopyStream(&family, &input, &clean_eof)) {
      EXPECT_TRUE(clean_eof) << "garbage after family " << decoded.size();
      break;
    }
    decoded.push_back(family);
  }
  ExpectSameAsFixture(decoded);
}

TEST(ExpositionProto, DelimitedLengthPrefixIsVarint) {
  // A family longer than 127 bytes needs a two-byte length.
  MetricFamily f{"long_family", std::string(200, 'h'), MetricType::Gauge, {}};
  f.series.emplace_back();
  const std::string out = Proto({f}, ExpositionFormat::ProtoDelimited);
  ASSERT_GT(out.size(), 2u);
  // A varint holds seven bits per byte, lowest group first, and the high bit says that another
  // byte follows. A length of 231, for example, is sent as 0xE7 0x01: 0x67 | (1 << 7) = 103 + 128
  // = 231. Two bytes reach up to 16383.
  const size_t length =
      (static_cast<unsigned char>(out[0]) & 0x7fu) | (size_t{static_cast<unsigned char>(out[1])} << 7);
  EXPECT_NE(static_cast<unsigned char>(out[0]) & 0x80u, 0u);
  EXPECT_EQ(length + 2, out.size());
}

TEST(ExpositionProto, TextFormsParseBack) {
  const std::string multi = Proto(FixtureFamilies(), ExpositionFormat::ProtoText);
  const std::string compact = Proto(FixtureFamilies(), ExpositionFormat::ProtoCompactText);

  // Multi-line: families separated by an empty line.
  std::vector<pb::MetricFamily> from_multi;
  size_t start = 0;
  while (start < multi.size()) {
    // Text format escapes a newline inside a string, so an empty line can only be the end of a
    // family. The last family needs one too, or find returns npos and the test stops.
    const size_t end = multi.find("\n\n", start);
    ASSERT_NE(end, std::string::npos);
    pb::MetricFamily family;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(multi.substr(start, end - start), &family));
    from_multi.push_back(family);
    start = end + 2;
  }
  EXPECT_NE(multi.find("metric {\n"), std::string::npos);
  ExpectSameAsFixture(from_multi);

  // Compact: exactly one line per family, no trailing blank.
  std::vector<pb::MetricFamily> from_compact;
  start = 0;
  while (start < compact.size()) {
    const size_t end = compact.find('\n', start);
    ASSERT_NE(end, std::string::npos);
    const std::string line = compact.substr(start, end - start);
    EXPECT_FALSE(line.empty());
    EXPECT_NE(line.back(), ' ');
    pb::MetricFamily family;
    ASSERT_TRUE(google::protobuf::TextFormat::ParseFromString(line, &family)) << line;
    from_compact.push_back(family);
    start = end + 1;
  }
  ExpectSameAsFixture(from_compact);
}

// The same family as a message of the protocol-buffer library, built the way
// the data model says: name, help, type, and per series its labels and the
// one value message of the family's type.
pb::MetricFamily LibraryMessage(const MetricFamily& family) {
  pb::MetricFamily out;
  out.set_name(family.name);
  out.set_help(family.help);
  // Indexed by the numeric value of MetricType, so the order here must follow that enum.
  // Reordering or extending it without changing this table gives wrong types or reads past the
  // end.
  const pb::MetricType types[] = {pb::COUNTER, pb::GAUGE, pb::SUMMARY, pb::HISTOGRAM, pb::UNTYPED};
  out.set_type(types[static_cast<int>(family.type)]);
  for (const auto& series : family.series) {
    pb::Metric* m = out.add_metric();
    for (const auto& label : series.labels) {
      pb::LabelPair* pair = m->add_label();
      pair->set_name(label.name);
      pair->set_value(label.value);
    }
    switch (family.type) {
      case MetricType::Counter:
        m->mutable_counter()->set_value(series.value);
        break;
      case MetricType::Gauge:
        m->mutable_gauge()->set_value(series.value);
        break;
      case MetricType::Untyped:
        m->mutable_untyped()->set_value(series.value);
        break;
      case MetricType::Summary: {
        pb::Summary* sm = m->mutable_summary();
        sm->set_sample_count(series.sample_count);
        sm->set_sample_sum(series.sample_sum);
        for (const auto& q : series.quantiles) {
          pb::Quantile* pq = sm->add_quantile();
          pq->set_quantile(q.quantile);
          pq->set_value(q.value);
        }
        break;
      }
      case MetricType::Histogram: {
        pb::Histogram* h = m->mutable_histogram();
        h->set_sample_count(series.sample_count);
        h->set_sample_sum(series.sample_sum);
        for (const auto& b : series.buckets) {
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

// The forms are written from the schema, without the library: byte for byte
// what the library writes for the same message, on the fixture and on values
// that are awkward in each form.
TEST(ExpositionProto, SameBytesAsTheProtocolBufferLibrary) {
  std::vector<MetricFamily> families = FixtureFamilies();
  const double kInf = std::numeric_limits<double>::infinity();
  MetricFamily odd{"odd_values", "", MetricType::Gauge, {}};
  // Chosen for number printing: both zeros, very small and very large values, ones with no exact
  // short decimal, the smallest subnormal 5e-324, the largest finite double, both infinities and
  // NaN with either sign.
  for (const double v : {0.0, -0.0, 1e-7, 0.1, 1.0 / 3, 2024050101.0, 1e21, 123456789012345678.0, -1e-300, 5e-324,
                         1.7976931348623157e308, kInf, -kInf, std::nan(""), -std::nan("")}) {
    Series s;
    // to_string prints six decimals, so 1e-7 and 5e-324 both get the label "0.000000". Labels may
    // repeat here, as series are compared by their position in the output.
    s.labels = {{"v", std::to_string(v)}};
    s.value = v;
    odd.series.push_back(s);
  }
  families.push_back(odd);
  MetricFamily bytes{"bytes_in_texts",
                     "help with \"quotes\", 'single', \\, \t, \r\n, \x01, \x7f and \xc3\xa4",
                     MetricType::Counter,
                     {}};
  // The explicit length 8 keeps the zero byte inside the label value; from the bare literal the
  // string would end after "nul". The other label has a three-byte and a four-byte UTF-8
  // character.
  bytes.series.push_back(
      Series{{{"name", std::string("nul\0byte", 8)}, {"utf8", "\xe2\x82\xac\xf0\x9f\x98\x80"}}, 1, 0, 0, {}, {}});
  bytes.series.push_back(Series{{}, 2, 0, 0, {}, {}});  // no labels
  families.push_back(bytes);
  MetricFamily big{"big_counts", std::string(300, 'h'), MetricType::Histogram, {}};
  // The largest uint64 takes ten varint bytes, and 1 << 35 is the first value that takes six,
  // since five bytes hold 35 bits.
  big.series.push_back(Series{{}, 0, std::numeric_limits<uint64_t>::max(), 1e300, {}, {{0, 0.5}, {1ULL << 35, kInf}}});
  big.series.push_back(Series{{}, 0, 0, 0, {}, {}});  // no buckets
  families.push_back(big);
  families.push_back(MetricFamily{"empty_family", "none", MetricType::Summary, {}});
  MetricFamily summary{"summary_values", "s", MetricType::Summary, {}};
  summary.series.push_back(Series{{{"q", "x"}}, 0, 7, -2.5, {{0.5, std::nan("")}, {0.999, 1e-9}}, {}});
  families.push_back(summary);

  for (const auto& family : families) {
    SCOPED_TRACE(family.name);
    const pb::MetricFamily message = LibraryMessage(family);

    std::string delimited;
    google::protobuf::io::StringOutputStream stream(&delimited);
    ASSERT_TRUE(google::protobuf::util::SerializeDelimitedToZeroCopyStream(message, &stream));
    EXPECT_EQ(Proto({family}, ExpositionFormat::ProtoDelimited), delimited);

    std::string text;
    ASSERT_TRUE(google::protobuf::TextFormat::PrintToString(message, &text));
    // PrintToString already ends the last field with a newline; the added one makes the empty line
    // that ends a family.
    EXPECT_EQ(Proto({family}, ExpositionFormat::ProtoText), text + "\n");

    google::protobuf::TextFormat::Printer printer;
    printer.SetSingleLineMode(true);
    std::string line;
    ASSERT_TRUE(printer.PrintToString(message, &line));
    // The library's single-line mode leaves a space after the last field, which the compact form
    // does not have. The check makes sure that pop_back removes that space and not a real
    // character.
    ASSERT_EQ(line.back(), ' ');
    line.pop_back();
    EXPECT_EQ(Proto({family}, ExpositionFormat::ProtoCompactText), line + "\n");
  }
}

}  // namespace
}  // namespace tz61
