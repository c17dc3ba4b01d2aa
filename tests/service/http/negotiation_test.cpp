/*
 * Passes header values straight to the negotiation functions, without a server, and compares the
 * results. NegotiateFormat turns an Accept value into a format, ContentType turns a format into
 * the header of the answer, and AcceptsGzip decides on compression separately. An Accept value
 * that names no format on offer yields Text, so negotiation has no failure to report.
 */
#include "service/http/negotiation.hpp"

#include <gtest/gtest.h>

namespace tz61 {
namespace {

// Among the ranges that name a format on offer, the one with the highest quality wins. A range
// that names none is passed over: text/plain at version 0.0.5 loses to protobuf text even at
// q=0.1, while on its own it ends in the Text fallback.
TEST(ExpositionNegotiation, AcceptHeaders) {
  constexpr const char* kDelim =
      "application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited";
  struct Case {
    const char* accept;
    ExpositionFormat want;
  };
  // A range without q counts as 1, so a bare text/plain beats protobuf at 0.2. An expected Text
  // alone does not tell a match from the fallback; the cases that also offer protobuf do, since
  // there the fallback would not be reached.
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
  // The header is printed on a mismatch because a case has no other name.
  for (const auto& c : cases) {
    EXPECT_EQ(NegotiateFormat(c.accept), c.want) << c.accept;
  }
}

// The strings are compared whole, blanks included. The protobuf types differ only in their
// encoding parameter, which tells a client how the messages in the body are written.
TEST(ExpositionNegotiation, ContentTypes) {
  EXPECT_EQ(ContentType(ExpositionFormat::Text), "text/plain; version=0.0.4; charset=utf-8");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoDelimited),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=delimited");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text");
  EXPECT_EQ(ContentType(ExpositionFormat::ProtoCompactText),
            "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=compact-text");
}

// A part of the list counts when, with blanks and tabs around it trimmed, it is gzip or begins
// with gzip and a semicolon. So "gzip;q=0" is accepted, as the quality is not read, while "gzip
// ;q=0" is not, because a blank stands before the semicolon. A lone * does not count as gzip.
TEST(ExpositionNegotiation, AcceptEncoding) {
  struct Case {
    const char* header;
    bool gzip;
  };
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
  // The quotes make leading and trailing blanks visible in a failure message, and the empty header
  // too.
  for (const auto& c : cases) {
    EXPECT_EQ(AcceptsGzip(c.header), c.gzip) << '"' << c.header << '"';
  }
}

}  // namespace
}  // namespace tz61
