/*
 * Scrapes a running server over HTTP and checks status, headers, compression and body together.
 * Most tests start the fixture's server first, then fetch /metrics and look for test_value as the
 * sign of a filled page. The handler's own metrics appear in that same page, so the number and
 * order of requests within a test decide the counts it expects.
 */
#include "service/http/metrics_handler.hpp"

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include <gmock/gmock.h>
#include <google/protobuf/io/coded_stream.h>
#include <google/protobuf/io/zero_copy_stream_impl_lite.h>
#include <gtest/gtest.h>

#include "proto/metrics.pb.h"
#include "support/endpoint.hpp"
#include "support/gunzip.hpp"

namespace tz61 {
namespace {

using testing::Gunzip;
using ::testing::HasSubstr;
using testing::kDelimitedType;
using testing::kTextType;
using testing::MakeMetricsServer;

class MetricsHandlerTest : public testing::EndpointTest {};

// A scrape is counted only after its page has been gathered, so the first page shows 0 for code
// 200 and the second shows 1. The in-flight gauge includes the scrape that reads it, hence 1 both
// times. The three codes are listed from the start, before any of them was answered.
TEST_F(MetricsHandlerTest, HandlerCountsItsOwnScrapes) {
  Start();
  const auto first = Fetch("GET", "/metrics");
  ASSERT_TRUE(first);
  EXPECT_THAT(first->body, HasSubstr("# HELP promhttp_metric_handler_requests_total Total number of scrapes by HTTP "
                                     "status code.\n# TYPE promhttp_metric_handler_requests_total counter\n"
                                     "promhttp_metric_handler_requests_total{code=\"200\"} 0\n"
                                     "promhttp_metric_handler_requests_total{code=\"500\"} 0\n"
                                     "promhttp_metric_handler_requests_total{code=\"503\"} 0\n"));
  EXPECT_THAT(first->body, HasSubstr("# HELP promhttp_metric_handler_requests_in_flight Current number of scrapes "
                                     "being served.\n# TYPE promhttp_metric_handler_requests_in_flight gauge\n"
                                     "promhttp_metric_handler_requests_in_flight 1\n"));
  const auto second = Fetch("GET", "/metrics");
  ASSERT_TRUE(second);
  EXPECT_THAT(second->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 1\n"));
  EXPECT_THAT(second->body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST_F(MetricsHandlerTest, NegotiatesTheFormat) {
  Start();
  // OpenMetrics is not among the formats served, so the third case falls to text/plain despite its
  // q=0.5. In the last case protobuf wins with 0.7 against 0.2, although it is named second.
  const std::vector<std::pair<std::string, std::string_view>> cases = {
      {"", kTextType},
      {"Accept: */*\r\n", kTextType},
      {"Accept: application/openmetrics-text; version=1.0.0, text/plain; version=0.0.4; q=0.5\r\n", kTextType},
      {"Accept: text/plain; version=0.0.5\r\n", kTextType},
      {"Accept: application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text\r\n",
       "application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; encoding=text"},
      {"Accept: text/plain; q=0.2, application/vnd.google.protobuf; proto=io.prometheus.client.MetricFamily; "
       "encoding=delimited; q=0.7\r\n",
       kDelimitedType},
  };
  for (const auto& [header, type] : cases) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", header);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, 200u);
    EXPECT_EQ(response->Header("content-type"), type);
    EXPECT_THAT(response->body, HasSubstr("test_value"));
  }
}

TEST_F(MetricsHandlerTest, DelimitedProtobufHoldsEveryFamily) {
  Start();
  const auto response =
      Fetch("GET", "/metrics",
            "Accept: application/vnd.google.protobuf;proto=io.prometheus.client.MetricFamily;encoding=delimited\r\n");
  ASSERT_TRUE(response);
  ASSERT_EQ(response->Header("content-type"), kDelimitedType);
  google::protobuf::io::ArrayInputStream input(response->body.data(), static_cast<int>(response->body.size()));
  google::protobuf::io::CodedInputStream coded(&input);
  std::vector<std::string> names;
  double value = 0;
  uint32_t length = 0;
  // Each family follows its own length, written as a varint. At the end of the body no length can
  // be read, which ends the loop.
  while (coded.ReadVarint32(&length)) {
    // Parsing runs to the limit or to the end of input. Without the limit the first family would
    // swallow the bytes of those after it; PopLimit then lets the next length be read.
    const auto limit = coded.PushLimit(static_cast<int>(length));
    io::prometheus::client::MetricFamily family;
    ASSERT_TRUE(family.ParseFromCodedStream(&coded));
    coded.PopLimit(limit);
    names.push_back(family.name());
    if (family.name() == "test_value") value = family.metric(0).gauge().value();
  }
  // The families come sorted by name: in_flight sorts before total after their shared prefix, and
  // test_value is last.
  EXPECT_EQ(names, (std::vector<std::string>{"promhttp_metric_handler_requests_in_flight",
                                             "promhttp_metric_handler_requests_total", "test_value"}));
  EXPECT_EQ(value, 42);
}

TEST_F(MetricsHandlerTest, CompressesOnlyForGzip) {
  Start();
  const auto plain = Fetch("GET", "/metrics");
  ASSERT_TRUE(plain);
  EXPECT_EQ(plain->Header("content-encoding"), "<none>");

  // The quality after gzip is not looked at, so q=0 still gets a compressed body. The content type
  // stays that of the text inside.
  for (const char* header : {"gzip, deflate", " deflate ,gzip;q=0", "gzip"}) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", "Accept-Encoding: " + std::string(header) + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("content-encoding"), "gzip");
    EXPECT_EQ(response->Header("content-type"), kTextType);
    EXPECT_THAT(Gunzip(response->body), HasSubstr("test_value{name=\"a\"} 42\n"));
  }
  // The name must match in full: gzipx begins with gzip and x-gzip ends with it, but both get the
  // plain body.
  for (const char* header : {"x-gzip", "deflate", "gzipx", "identity"}) {
    SCOPED_TRACE(header);
    const auto response = Fetch("GET", "/metrics", "Accept-Encoding: " + std::string(header) + "\r\n");
    ASSERT_TRUE(response);
    EXPECT_EQ(response->Header("content-encoding"), "<none>");
    EXPECT_THAT(response->body, HasSubstr("test_value{name=\"a\"} 42\n"));
  }
}

TEST_F(MetricsHandlerTest, FailingCollectionAnswers500AndCountsIt) {
  Start();
  collector_->SetFail(true);
  // The request accepts gzip, yet the error goes out uncompressed and with a content type of its
  // own.
  const auto failed = Fetch("GET", "/metrics", "Accept-Encoding: gzip\r\nAccept: text/plain\r\n");
  ASSERT_TRUE(failed);
  EXPECT_EQ(failed->status, 500u);
  EXPECT_EQ(failed->body, "An error has occurred while serving metrics:\n\ncollector broke: disk on fire\n");
  EXPECT_EQ(failed->Header("content-type"), "text/plain; charset=utf-8");
  EXPECT_EQ(failed->Header("x-content-type-options"), "nosniff");
  EXPECT_EQ(failed->Header("content-encoding"), "<none>");

  collector_->SetFail(false);
  const auto after = Fetch("GET", "/metrics");
  ASSERT_TRUE(after);
  EXPECT_EQ(after->status, 200u);
  // This scrape succeeds but is not yet counted in its own page, so code 200 still reads 0 while
  // the failed one shows under 500. An in-flight value of 1, not 2, shows that the failed request
  // was taken off the gauge again.
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"500\"} 1\n"));
  EXPECT_THAT(after->body, HasSubstr("promhttp_metric_handler_requests_in_flight 1\n"));
}

TEST(MetricsHandler, RegistryRefusesASecondHandler) {
  MetricsRegistry registry;
  // This server is a temporary and is gone before the next call, yet the registry still refuses a
  // second handler: what the first one registered outlives it.
  ASSERT_TRUE(MakeMetricsServer(":0", registry));
  const auto second = MakeMetricsServer(":0", registry);
  ASSERT_FALSE(second);
  EXPECT_THAT(second.error().message, HasSubstr("already exists"));
}

}  // namespace
}  // namespace tz61
