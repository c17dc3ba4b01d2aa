/*
 * Tests how requests reach handlers by path. Most cases run over a loopback connection against a
 * started server and compare status, headers and body; the last test calls Router::Route directly.
 * The metrics handler's request counter and the call counter of Answering show afterwards that
 * redirects and errors were answered without running a handler.
 */
#include "service/http/router.hpp"

#include <atomic>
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
namespace http = boost::beast::http;

class RouterTest : public testing::EndpointTest {};

TEST_F(RouterTest, RoutesByTheDecodedCleanPath) {
  Start();
  struct Case {
    std::string method, target, extra;
    unsigned status;
    std::string location;
  };
  // The path is decoded before it is matched: %6d is m, so /%6detrics is served, while %2F gives
  // /metrics/, which is no route. A path that cleaning changes is redirected whether or not the
  // result is a route, and keeps its escapes, a trailing slash and a non-empty query: /a%20b/./
  // goes to /a%20b/. A bad escape or a missing leading slash gives 400.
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
    // The body a=b is exactly the 3 bytes that the header announces; with fewer, the server would
    // wait for the rest.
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
  // Seven cases expect 200, so this looks for 7. The fetch that reads the counter is not part of
  // the number, since a scrape's body shows only the scrapes before it.
  EXPECT_THAT(last->body,
              HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} " + std::to_string(scrapes) + "\n"));
}

// A response whose body names the handler and the request's method.
HttpHandler Answering(std::string name, std::atomic<int>* calls = nullptr) {
  // `calls` is kept as a plain pointer, so the counter must outlive every call of the handler. It
  // is atomic because the handler runs in the server's threads while the test reads it.
  return [name, calls](const HttpRequest& request) {
    if (calls != nullptr) ++*calls;
    HttpResponse response = NewResponse(http::status::ok, request.version());
    response.body() = name + " " + std::string(request.method_string()) + "\n";
    response.prepare_payload();
    return response;
  };
}

// A path added beside the metrics path is served by its own handler; the
// 301 and 404 rules hold for it as for any path, and the metrics path stays.
TEST_F(RouterTest, ServesASecondRoute) {
  auto router = testing::MetricsRouter(registry_);
  ASSERT_TRUE(router) << router.error().message;
  std::atomic<int> calls{0};
  router->Handle("/status", Answering("status", &calls));
  // The router is moved into the server here, so routes must be added before this call.
  StartWith(std::move(*router));
  struct Case {
    std::string method, target;
    unsigned status;
    std::string body_or_location;
  };
  // The last case is redirected to /status/, which is itself not a route: the redirect is decided
  // before the lookup.
  const std::vector<Case> cases = {
      {"GET", "/status", 200, "status GET\n"},
      {"DELETE", "/status?verbose=1", 200, "status DELETE\n"},
      {"GET", "/%73tatus", 200, "status GET\n"},
      {"GET", "/status/", 404, "404 page not found\n"},
      {"GET", "/Status", 404, "404 page not found\n"},
      {"GET", "/metrics/status", 404, "404 page not found\n"},
      {"GET", "//status", 301, "/status"},
      {"GET", "/metrics/../status?x=1", 301, "/status?x=1"},
      {"GET", "/./status/", 301, "/status/"},
  };
  int served = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.method + " " + c.target);
    const auto response = Fetch(c.method, c.target);
    ASSERT_TRUE(response);
    EXPECT_EQ(response->status, c.status);
    if (c.status == 301) {
      EXPECT_EQ(response->Header("location"), c.body_or_location);
      EXPECT_EQ(response->body, "");
    } else {
      EXPECT_EQ(response->body, c.body_or_location);
    }
    if (c.status == 200) ++served;
  }
  // Three cases expect 200. A handler call counts before it returns its answer, so with all
  // answers read the number is final.
  EXPECT_EQ(calls, served);

  const auto metrics = Fetch("GET", "/metrics");
  ASSERT_TRUE(metrics);
  EXPECT_EQ(metrics->status, 200u);
  EXPECT_EQ(metrics->Header("content-type"), kTextType);
  EXPECT_THAT(metrics->body, HasSubstr("test_value{name=\"a\"} 42\n"));
  // The second route's requests never reached the metrics handler's counter.
  EXPECT_THAT(metrics->body, HasSubstr("promhttp_metric_handler_requests_total{code=\"200\"} 0\n"));
}

TEST(Router, APathAddedTwiceKeepsTheLastHandler) {
  Router router;
  router.Handle("/x", Answering("first"));
  router.Handle("/x", Answering("second"));
  // 11 is how Beast writes HTTP/1.1. No server is needed, as Route maps a request straight to a
  // response.
  const HttpRequest request{http::verb::get, "/x", 11};
  const HttpResponse response = router.Route(request);
  EXPECT_EQ(response.result(), http::status::ok);
  EXPECT_EQ(response.body(), "second GET\n");
}

}  // namespace
}  // namespace tz61
