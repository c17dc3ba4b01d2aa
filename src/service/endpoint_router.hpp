#pragma once
// The endpoint's router and metrics handler: turns one parsed request into
// its response. Used by the server in endpoint.cpp; no I/O here.

#include <utility>  // before any Asio or Beast header: they use std::exchange

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/string_body.hpp>

#include <prometheus/counter.h>
#include <prometheus/gauge.h>

#include <string>
#include <string_view>

#include "service/registry.hpp"
#include "service/result.hpp"

namespace tz61 {

// --- Interface ---

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// The handler of "/metrics": gathers the registry, writes it in the
// negotiated format, gzip on request, and counts itself in its two metrics.
class MetricsHandler {
 public:
  // Registers the scrape counter (series "200", "500" and "503" at 0) and the
  // in-flight gauge; fails with the registry's text when they are refused.
  static Result<MetricsHandler> Make(MetricsRegistry& registry);

  // The full response, Content-Length set; for HEAD the body is kept so that
  // the caller can drop it after the headers.
  HttpResponse Handle(const HttpRequest& request);

 private:
  MetricsRegistry* registry_ = nullptr;
  prometheus::Family<prometheus::Counter>* requests_ = nullptr;
  prometheus::Counter* ok_ = nullptr;      // series "200"
  prometheus::Counter* failed_ = nullptr;  // series "500"
  prometheus::Gauge* in_flight_ = nullptr;
};

// The response to a request: 301 for an unclean path, the handler for exactly
// "/metrics", 404 otherwise; 400 for a target that is not a path or has a bad
// percent escape. Sets version and Content-Length, not keep-alive.
HttpResponse Route(const HttpRequest& request, MetricsHandler& handler);

// A plain-text error response "<code> <reason>" for the given status, as sent
// before the server closes a connection with an unreadable request.
HttpResponse PlainError(boost::beast::http::status status, unsigned version);

// The request target's path with percent escapes decoded; fails on a bad
// escape.
Result<std::string> DecodePath(std::string_view path);

// A decoded path escaped for a Location header: letters, digits, "-._~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace tz61
