#include "service/http/exposition.hpp"
#include "service/http/gzip.hpp"
#include "service/http/negotiation.hpp"
#include "service/http/text_format.hpp"

#include <cmath>
#include <cstring>
#include <future>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <google/protobuf/text_format.h>
#include <google/protobuf/util/delimited_message_util.h>
#include <gtest/gtest.h>
#include <zlib.h>

#include "proto/metrics.pb.h"
#include "service/log/log_value.hpp"
#include "service/util/text.hpp"
#include "service/metrics/registry.hpp"

namespace tz61 {
namespace {

namespace pb = io::prometheus::client;

// A small gathered registry: a counter, a gauge vector with awkward label
// values and float forms, a summary and a histogram. Sorting comes from
// Gather, so the fixture is built through a real MetricsRegistry.
class FixtureCollector final : public Collector {
 public:
  Result<std::vector<MetricFamily>> Collect() const override {
    std::vector<MetricFamily> out;

    MetricFamily summary{"rpc_seconds", "RPC latency.", MetricType::Summary, {}};
    Series s;
    s.labels = {{"method", "get"}};
    s.sample_count = 1000000;
    s.sample_sum = 12.5;
    s.quantiles = {{0.5, 0.0125}, {0.99, 0.25}};
    summary.series.push_back(s);
    out.push_back(summary);

    MetricFamily hist{"size_bytes", "Sizes.", MetricType::Histogram, {}};
    Series h;
    h.sample_count = 3;
    h.sample_sum = 1536;
    h.buckets = {{1, 512}, {3, 1024}};  // no +Inf bucket: the writer adds it
    hist.series.push_back(h);
    out.push_back(hist);

    MetricFamily untyped{"legacy_value", "Old style.", MetricType::Untyped, {}};
    Series u;
    u.value = -0.5;
    untyped.series.push_back(u);
    out.push_back(untyped);
    return out;
  }
};

std::vector<MetricFamily> Fixture() {
  static MetricsRegistry registry;
  static bool filled = false;
  if (!filled) {
    filled = true;
    auto requests = CounterVec::Register(registry, "app_requests_total", "Requests served.", {});
    EXPECT_TRUE(requests);
    requests->With({}).Increment(3);
    auto vec = GaugeVec::Register(registry, "app_temperature", "Temperature with \"quotes\", \\ and\nnew line.",
                                  {"site", "kind"});
    EXPECT_TRUE(vec);
    vec->With({{"site", "b"}, {"kind", "x"}}).Set(1e6);
    vec->With({{"site", "a\"q\"\\\n"}, {"kind", "y"}}).Set(std::numeric_limits<double>::quiet_NaN());
    vec->With({{"site", "a"}, {"kind", "z"}}).Set(-std::numeric_limits<double>::infinity());
    vec->With({{"site", "a"}, {"kind", "w"}}).Set(std::numeric_limits<double>::infinity());
    vec->With({{"site", "c"}, {"kind", "v"}}).Set(0.0001);
    vec->With({{"site", "d"}, {"kind", "v"}}).Set(2024050101);
    vec->With({{"site", "e"}, {"kind", "v"}}).Set(0.00001234);
    registry.AddCollector(std::make_shared<FixtureCollector>());
  }
  auto families = registry.Gather();
  EXPECT_TRUE(families) << families.error().message;
  return *families;
}

constexpr const char* kFixtureText =
    "# HELP app_requests_total Requests served.\n"
    "# TYPE app_requests_total counter\n"
    "app_requests_total 3\n"
    // A double quote stays as it is in a help text and is escaped in a label value.
    "# HELP app_temperature Temperature with \"quotes\", \\\\ and\\nnew line.\n"
    "# TYPE app_temperature gauge\n"
    "app_temperature{kind=\"v\",site=\"c\"} 0.0001\n"
    "app_temperature{kind=\"v\",site=\"d\"} 2.024050101e+09\n"
    "app_temperature{kind=\"v\",site=\"e\"} 1.234e-05\n"
    "app_temperature{kind=\"w\",site=\"a\"} +Inf\n"
    "app_temperature{kind=\"x\",site=\"b\"} 1e+06\n"
    "app_temperature{kind=\"y\",site=\"a\\\"q\\\"\\\\\\n\"} NaN\n"
    "app_temperature{kind=\"z\",site=\"a\"} -Inf\n"
    "# HELP legacy_value Old style.\n"
    "# TYPE legacy_value untyped\n"
    "legacy_value -0.5\n"
    "# HELP rpc_seconds RPC latency.\n"
    "# TYPE rpc_seconds summary\n"
    "rpc_seconds{method=\"get\",quantile=\"0.5\"} 0.0125\n"
    "rpc_seconds{method=\"get\",quantile=\"0.99\"} 0.25\n"
    "rpc_seconds_sum{method=\"get\"} 12.5\n"
    "rpc_seconds_count{method=\"get\"} 1e+06\n"
    "# HELP size_bytes Sizes.\n"
    "# TYPE size_bytes histogram\n"
    "size_bytes_bucket{le=\"512\"} 1\n"
    "size_bytes_bucket{le=\"1024\"} 3\n"
    "size_bytes_bucket{le=\"+Inf\"} 3\n"
    "size_bytes_sum 1536\n"
    "size_bytes_count 3\n";

TEST(ExpositionText, FixtureByteForByte) {
  // The series order is the label-value order Gather gives: kind sorts before site.
  EXPECT_EQ(WriteText(Fixture()), kFixtureText);
  std::string appended = "prefix\n";
  WriteFamilies(Fixture(), ExpositionFormat::Text, appended);
  EXPECT_EQ(appended, std::string("prefix\n") + kFixtureText);
}

TEST(ExpositionText, EmptyHelpAndNoFamilies) {
  EXPECT_EQ(WriteText({}), "");
  MetricFamily f{"x", "", MetricType::Gauge, {}};
  f.series.emplace_back();
  EXPECT_EQ(WriteText({f}), "# HELP x \n# TYPE x gauge\nx 0\n");
}

// Compares what the protobuf forms carry with the fixture field by field.
void ExpectSameAsFixture(const std::vector<pb::MetricFamily>& decoded) {
  const auto fixture = Fixture();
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
  std::string out;
  WriteFamilies(Fixture(), ExpositionFormat::ProtoDelimited, out);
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
  std::string out;
  WriteFamilies({f}, ExpositionFormat::ProtoDelimited, out);
  ASSERT_GT(out.size(), 2u);
  const size_t length = (static_cast<unsigned char>(out[0]) & 0x7f) | (static_cast<size_t>(out[1]) << 7);
  EXPECT_NE(static_cast<unsigned char>(out[0]) & 0x80, 0);
  EXPECT_EQ(length + 2, out.size());
}

TEST(ExpositionProto, TextFormsParseBack) {
  std::string multi;
  WriteFamilies(Fixture(), ExpositionFormat::ProtoText, multi);
  std::string compact;
  WriteFamilies(Fixture(), ExpositionFormat::ProtoCompactText, compact);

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

TEST(ExpositionNegotiation, AcceptHeaders) {
  constexpr const char* kDelim =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  const Case cases[] = {
      {"", ExpositionFormat::Text},
      {"*/*", ExpositionFormat::Text},
      {"text/*, application/*;q=0.9", ExpositionFormat::Text},
      {"application/json", ExpositionFormat::Text},
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1",
       ExpositionFormat::Text},
      {"text/plain;version=0.0.5", ExpositionFormat::Text},
      {"text/plain;version=0.0.5, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=text;q=0.1",
       ExpositionFormat::ProtoText},
      {"text/plain;version=", ExpositionFormat::Text},
      {kDelim, ExpositionFormat::ProtoDelimited},
      {"application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text",
       ExpositionFormat::ProtoText},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text",
       ExpositionFormat::ProtoCompactText},
      // Blanks around the parts and quoted values.
      {"  application/vnd.google.protobuf ; proto = \"io.prometheus.client.MetricFamily\" ; "
       "encoding=\"delimited\"  ",
       ExpositionFormat::ProtoDelimited},
      // The protobuf type without the right proto or encoding names nothing.
      {"application/vnd.google.protobuf;proto=other.Message;encoding=delimited", ExpositionFormat::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily", ExpositionFormat::Text},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=json,"
       "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text",
       ExpositionFormat::ProtoText},
      // Preference decides over header order.
      {"text/plain;version=0.0.4;q=0.3, application/vnd.google.protobuf;"
       "proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7",
       ExpositionFormat::ProtoDelimited},
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.2,"
       "text/plain",
       ExpositionFormat::Text},
      // Ties keep header order.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=compact-text;q=0.5,"
       "text/plain;q=0.5",
       ExpositionFormat::ProtoCompactText},
      {"text/plain;q=0.5,application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=compact-text;q=0.5",
       ExpositionFormat::Text},
      // What a Prometheus server sends when it asks for protocol buffers first.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=0.7,"
       "text/plain;version=0.0.4;q=0.3,*/*;q=0.2",
       ExpositionFormat::ProtoDelimited},
      // A malformed quality never wins.
      {"application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=text;q=high,"
       "text/plain;q=0.1",
       ExpositionFormat::Text},
      // Ranges without a slash are skipped.
      {"garbage, , ;;, application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;"
       "encoding=delimited",
       ExpositionFormat::ProtoDelimited},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
}

TEST(ExpositionNegotiation, ContentTypes) {
  EXPECT_EQ(ContentType(ExpositionFormat::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
}

TEST(ExpositionNegotiation, AcceptEncoding) {
  struct Case {
    const char* header;
    bool gzip;
  };
  const Case cases[] = {
      {"", false},           {"gzip", true},         {"gzip;q=0", true},       {" gzip , deflate", true},
      {"deflate, gzip", true}, {"gzip;q=1.0, br", true}, {"x-gzip", false},     {"gzipx", false},
      {"deflate, br", false}, {"gzip ;q=0", false},    {"\tgzip\t", true},        {"*", false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
  }
}

std::string Gunzip(const std::string& data) {
  z_stream stream{};
  EXPECT_EQ(inflateInit2(&stream, 15 + 16), Z_OK);
  stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
  stream.avail_in = static_cast<uInt>(data.size());
  std::string out;
  char buffer[4096];
  int rc = Z_OK;
  while (rc == Z_OK) {
    stream.next_out = reinterpret_cast<Bytef*>(buffer);
    stream.avail_out = sizeof buffer;
    rc = inflate(&stream, Z_NO_FLUSH);
    out.append(buffer, sizeof buffer - stream.avail_out);
  }
  EXPECT_EQ(rc, Z_STREAM_END);
  EXPECT_EQ(stream.avail_in, 0u) << "bytes after the gzip stream";
  inflateEnd(&stream);
  return out;
}

TEST(ExpositionGzip, RoundTrip) {
  std::string big;
  for (int i = 0; i < 20000; ++i) big += std::string(kFixtureText, 50) + std::to_string(i);
  // Incompressible input checks the path where the first output buffer is tight.
  std::string noise;
  uint32_t x = 12345;
  for (int i = 0; i < 300000; ++i) {
    x = x * 1664525u + 1013904223u;
    noise += static_cast<char>(x >> 24);
  }
  for (const std::string& input : {std::string(), std::string(kFixtureText), big, noise}) {
    const auto zipped = Gzip(input);
    ASSERT_TRUE(zipped);
    ASSERT_GE(zipped->size(), 18u);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[0]), 0x1f);
    EXPECT_EQ(static_cast<unsigned char>((*zipped)[1]), 0x8b);
    EXPECT_EQ(Gunzip(*zipped), input);
  }
  EXPECT_LT(Gzip(big)->size(), big.size() / 4);
}

// The writer formats values itself; its text must stay FormatFloat's, the
// form the log lines use too.
TEST(ExpositionText, ValuesAreWrittenAsFormatFloatWritesThem) {
  std::vector<double> values = {0, -0.0, 1, -1, 0.5, 999999, 999999.5, 1e6, -1e6, 1234567, 2024050101, 1e-4, -1e-4,
                                9.99e-5, 0.0001234, 0.00001234, 1e21, 1e22, 123456.789, 1.0 / 3, 2.5e-308,
                                std::numeric_limits<double>::denorm_min(), std::numeric_limits<double>::max(),
                                std::numeric_limits<double>::lowest(), 9007199254740993.0, 1e100, 1e-100};
  std::mt19937_64 random(61);
  for (int i = 0; i < 20000; ++i) {
    const uint64_t bits = random();
    double v;
    std::memcpy(&v, &bits, sizeof v);
    values.push_back(v);
    values.push_back(static_cast<double>(static_cast<int64_t>(bits) >> (bits % 64)));
  }
  MetricFamily family{"v", "Values.", MetricType::Gauge, {}};
  for (const double v : values) family.series.emplace_back().value = v;
  std::string want = "# HELP v Values.\n# TYPE v gauge\n";
  for (const double v : values) want += "v " + FormatFloat(v) + "\n";
  EXPECT_EQ(WriteText({family}), want);
}

// The compressor is kept per thread and reset between uses: every stream is
// the one a fresh compressor at the default level makes.
TEST(ExpositionGzip, KeptCompressorWritesWhatAFreshOneWrites) {
  const auto fresh = [](const std::string& data) {
    z_stream stream{};
    EXPECT_EQ(deflateInit2(&stream, Z_DEFAULT_COMPRESSION, Z_DEFLATED, 15 + 16, 8, Z_DEFAULT_STRATEGY), Z_OK);
    std::string out(deflateBound(&stream, static_cast<uLong>(data.size())), '\0');
    stream.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(data.data()));
    stream.avail_in = static_cast<uInt>(data.size());
    stream.next_out = reinterpret_cast<Bytef*>(out.data());
    stream.avail_out = static_cast<uInt>(out.size());
    EXPECT_EQ(deflate(&stream, Z_FINISH), Z_STREAM_END);
    out.resize(out.size() - stream.avail_out);
    deflateEnd(&stream);
    return out;
  };
  std::string big;
  for (int i = 0; i < 3000; ++i) big += "tz61_dns_soa{addr=\"10.61.0." + std::to_string(i % 250) + ":53\"} " + std::to_string(i) + "\n";
  const std::vector<std::string> inputs = {big, std::string(kFixtureText), std::string(), big.substr(0, 70000), "x"};
  const auto run = [&] {
    int wrong = 0;
    for (int round = 0; round < 3; ++round) {
      for (const auto& input : inputs) {
        const auto zipped = Gzip(input);
        if (!zipped || *zipped != fresh(input)) ++wrong;
      }
    }
    return wrong;
  };
  EXPECT_EQ(run(), 0);
  auto other = std::async(std::launch::async, run);
  EXPECT_EQ(run(), 0);
  EXPECT_EQ(other.get(), 0);
}

}  // namespace
}  // namespace tz61
