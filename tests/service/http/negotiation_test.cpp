/*
 * Checks how an Accept header picks one of four exposition formats, which Content-Type announces
 * each format, and whether an Accept-Encoding header asks for gzip. Two of the tests are tables of
 * headers with their expected results; the quality test works out its expectation with
 * std::from_chars and compares it over pairs of qualities. Text is both a format that a header can
 * name and the result when nothing usable is named, so a row that expects Text does not by itself
 * show which of the two happened. The tests share no state and can run in any order.
 */
#include "service/http/negotiation.hpp"

#include <charconv>
#include <cmath>
#include <string>
#include <system_error>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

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
      {"application/openmetrics-text;version=1.0.0,text/plain;version=0.0.4;q=0.5,*/*;q=0.1", ExpositionFormat::Text},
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

// The quality is read as std::from_chars reads a double (an unreadable or
// unrepresentable one counting as 0): of two ranges, the one whose quality
// it reads higher wins, and the first at a tie.
TEST(ExpositionNegotiation, QualitiesAreTheNumbersFromCharsReads) {
  // A quality counts only if from_chars consumes the whole text: "0.5." reads as 0.5 but leaves a
  // point over, so it becomes 0, as do "1e" and "0x1". "+0.5" fails at once because from_chars
  // takes no plus sign, "1e400" is out of range, and "inf" and "nan" are read but not finite. A
  // negative number is kept, so "-0.2" ranks below an unreadable quality.
  const auto read = [](const std::string& text) {
    double q = 0;
    const auto [end, ec] = std::from_chars(text.data(), text.data() + text.size(), q);
    return ec != std::errc() || end != text.data() + text.size() || !std::isfinite(q) ? 0.0 : q;
  };
  // (Blanks around a quality and commas in it belong to the header's own
  // grammar, which reads them before.)
  const std::vector<std::string> qualities = {
      "0.5",  "1",   "1.0", "0.25",  ".5",     "5.",     "-0.2", "-0",   "0",     "1e-1",
      "2E+0", "1e0", "0.3", "1e400", "1e-400", "4e-320", "0x1",  "+0.5", "inf",   "nan",
      "",     "-",   ".",   "e1",    "1e",     "1e+",    "0.5.", "q",    "0.001", "0.30000000000000000001"};
  // The version has to be one that is recognised. With another, the text range would drop out and
  // the delimited one could win a tie.
  const std::string text = "text/plain;version=0.0.4;q=";
  const std::string delimited =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited;q=";
  // The 30 qualities give 900 ordered pairs, so two different ones meet both ways round and each
  // also meets itself as a tie.
  for (const auto& a : qualities) {
    for (const auto& b : qualities) {
      // The comparison is strict because the text range stands first in the header and keeps a
      // tie. "0.3" against "0.30000000000000000001" is such a tie, as both round to the same
      // double.
      const ExpositionFormat want = read(b) > read(a) ? ExpositionFormat::ProtoDelimited : ExpositionFormat::Text;
      EXPECT_EQ(NegotiateFormat(text + a + "," + delimited + b), want) << '"' << a << "\" against \"" << b << '"';
    }
  }
}

TEST(ExpositionNegotiation, ContentTypes) {
  EXPECT_EQ(ContentType(ExpositionFormat::Text), "text/plain; version=0.0.4; charset=utf-8");
  // The three protobuf types differ only in their encoding parameter, whose values are the ones
  // that select these formats in an Accept header.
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
  // The coding's name has to match whole, so "x-gzip" and "gzipx" do not count, and neither does
  // the wildcard. Blanks and tabs around a list element are ignored, and its place in the list
  // does not matter.
  const Case cases[] = {
      {"", false},
      {"gzip", true},
      {"gzip;q=0", true},
      {" gzip , deflate", true},
      {"deflate, gzip", true},
      {"gzip;q=1.0, br", true},
      {"x-gzip", false},
      {"gzipx", false},
      {"deflate, br", false},
      {"gzip ;q=0", false},
      {"\tgzip\t", true},
      {"*", false},
  };
  for (const auto& c : cases) {
    // The quotes make blanks and tabs at the ends of a header visible in a failure message.
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace tz61
