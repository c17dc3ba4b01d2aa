// Feeds request paths to the router's path handling: CleanPath, the escape
// decoding and encoding, and Route with the input as the request target.
// Traps when a clean path is not clean (idempotence, a leading slash, no empty,
// "." or ".." segment, the trailing slash kept), when EscapePath does not
// decode back to its input, and when a redirect's Location is redirected again.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "service/http/router.hpp"
#include "service/http/url_path.hpp"

namespace {

using namespace tz61;
namespace http = boost::beast::http;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void CheckClean(std::string_view path) {
  const std::string clean = CleanPath(path);
  Require(CleanPath(clean) == clean);
  Require(!clean.empty() && clean.front() == '/');
  Require(clean.find("//") == std::string::npos);
  const std::string framed = clean + (clean.back() == '/' ? "" : "/");
  Require(framed.find("/./") == std::string::npos && framed.find("/../") == std::string::npos);
  const bool slash_kept = !path.empty() && path.back() == '/';
  Require((clean.back() == '/') == (slash_kept || clean == "/"));
}

HttpResponse RouteTarget(std::string_view target, const Router& router) {
  HttpRequest request(http::verb::get, boost::beast::string_view(target.data(), target.size()), 11);
  return router.Route(request);
}

const Router& TheRouter() {
  static const Router router = [] {
    Router r;
    r.Handle("/metrics", [](const HttpRequest& request) {
      HttpResponse response = NewResponse(http::status::ok, request.version());
      response.prepare_payload();
      return response;
    });
    return r;
  }();
  return router;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  CheckClean(input);

  const std::string escaped = EscapePath(input);
  const auto decoded = DecodePath(escaped);
  Require(decoded.has_value() && *decoded == input);
  if (const auto once = DecodePath(input)) CheckClean(*once);

  const Router& router = TheRouter();
  const HttpResponse response = RouteTarget(input, router);
  const unsigned code = response.result_int();
  Require(code == 200 || code == 301 || code == 400 || code == 404);
  Require(response[http::field::content_length] == std::to_string(response.body().size()));
  if (code == 301) {
    const auto location = response[http::field::location];
    Require(!location.empty() && location.front() == '/');
    const HttpResponse next = RouteTarget(std::string_view(location.data(), location.size()), router);
    Require(next.result_int() == 200 || next.result_int() == 404);
  }
  return 0;
}
