#include "service/http/proto_format.hpp"

#include <cmath>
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
      const auto same = [](double a, double b) { return (std::isnan(a) && std::isnan(b)) || a == b; };
      switch (want.type) {
        case MetricType::Counter:
          EXPECT_EQ(got.type(), pb::COUNTER);
          EXPECT_EQ(gm.counter().value(), wm.value);
          break;
        case MetricType::Gauge:
          EXPECT_EQ(got.type(), pb::GAUGE);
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

}  // namespace
}  // namespace tz61
