#include "service/http/router.hpp"

#include <string>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "support/endpoint.hpp"
#include "support/http_client.hpp"

namespace tz61 {
namespace {

using ::testing::HasSubstr;
using testing::kTextType;
using testing::LoopbackClient;
using testing::RequestText;

class RouterTest : public testing::EndpointTest {};

TEST_F(RouterTest, RoutesByTheDecodedCleanPath) {
  Start();
  struct Case {
    std::string method, target, extra;
    unsigned status;
    std::string location;
  };
  const std::vector<Case> cases = {
      {"GET", "/metrics", "", 200, ""},
      {"POST", "/metrics", "Content-Length: 3\r\n", 200, ""},
      {"PUT", "/metrics", "Content-Length: 0\r\n", 200, ""},
      {"DELETE", "/metrics", "", 200, ""},
      {"GET", "/metrics?x=1&y", "", 200, ""},
      {"GET", "/%6detrics", "", 200, ""},
      {"GET", "http://test:8001/metrics", "", 200, ""},
      {"GET", "/metrics/", "", 404, ""},
      {"GET", "/metrics%2F", "", 404, ""},
      {"GET", "/", "", 404, ""},
      {"GET", "/other", "", 404, ""},
      {"GET", "/METRICS", "", 404, ""},
      {"GET", "//metrics", "", 301, "/metrics"},
      {"GET", "/a/../metrics", "", 301, "/metrics"},
      {"POST", "/./metrics", "", 301, "/metrics"},
      {"GET", "//metrics?a=b&c", "", 301, "/metrics?a=b&c"},
      {"GET", "//metrics?", "", 301, "/metrics"},
      {"GET", "/metrics/..", "", 301, "/"},
      {"GET", "/a%20b/./", "", 301, "/a%20b/"},
      {"GET", "http://test", "", 301, "/"},
      {"GET", "/%zz", "", 400, ""},
      {"GET", "metrics", "", 400, ""},
  };
  int scrapes = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    LoopbackClient client(port_);
    ASSERT_TRUE(client.Send(RequestText(c.method, c.target, c.extra) +
                            (c.extra.starts_with("Content-Length: 3") ? "a=b" : "")));
    const auto response = client.Read();
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 200) {
      ++scrapes;
      EXPECT_EQ(response->Header("content-type"), kTextType);
      EXPECT_THAT(response->body, HasSubstr("test_value{name=\"a\"} 42\n"));
    } else if (c.status == 301) {
      EXPECT_EQ(response->Header("location"), c.location);
      EXPECT_EQ(response->body, "");
      EXPECT_EQ(response->Header("content-length"), "0");
    } else if (c.status == 404) {
      EXPECT_EQ(response->body, "404 page not found\n");
      EXPECT_EQ(response->Header("content-type"), "text/plain; charset=utf-8");
      EXPECT_EQ(response->Header("x-content-type-options"), "nosniff");
    }
  }
  // Only the scrapes reached the handler and its counter.
  const auto last = Fetch("GET", "/metrics");
  ASSERT_TRUE(last);
  EXPECT_THAT(last->body,
              HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " + std::to_string(scrapes) + "\n"));
}

}  // namespace
}  // namespace tz61
