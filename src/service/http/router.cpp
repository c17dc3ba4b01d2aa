/*
 * Answers a parsed request in fixed steps: split the target, decode the path, compare it with its
 * clean form, look it up. A step that fails or finds an unclean path responds at once, so a
 * handler runs only when the decoded path is clean and equals its registered one. Route changes no
 * state.
 */
#include "service/http/router.hpp"

#include <boost/beast/http/field.hpp>

#include <string_view>

#include "service/http/beast_text.hpp"
#include "service/http/url_path.hpp"

namespace tz61 {
namespace {

namespace http = boost::beast::http;

constexpr boost::beast::string_view kPlainText = "text/plain; charset=utf-8";

}  // namespace

void Router::Handle(std::string path, HttpHandler handler) { routes_[std::move(path)] = std::move(handler); }

HttpResponse NewResponse(http::status status, unsigned version) {
  HttpResponse response;
  response.result(status);
  response.version(version);
  return response;
}

void SetPlainTextHeaders(HttpResponse& response) {
  response.set(http::field::content_type, kPlainText);
  response.set("X-Content-Type-Options", "nosniff");
}

HttpResponse PlainError(http::status status, unsigned version) {
  HttpResponse response = NewResponse(status, version);
  // Sets the content type alone, without the nosniff header that SetPlainTextHeaders adds.
  response.set(http::field::content_type, kPlainText);
  response.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  // Must follow the body, since Content-Length is taken from its size.
  response.prepare_payload();
  return response;
}

HttpResponse Router::Route(const HttpRequest& request) const {
  std::string_view raw_path, query;
  bool has_query = false;
  if (!SplitTarget(Std(request.target()), raw_path, query, has_query)) {
    return PlainError(http::status::bad_request, request.version());
  }
  const auto path = DecodePath(raw_path);
  if (!path) return PlainError(http::status::bad_request, request.version());

  const std::string clean = CleanPath(*path);
  // Both sides are decoded, so an escape alone causes no redirect: "/%61" is looked up as "/a".
  if (clean != *path) {
    HttpResponse response = NewResponse(http::status::moved_permanently, request.version());
    std::string location = EscapePath(clean);
    // The query was never decoded, so it is passed on as received, without escaping.
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    response.set(http::field::location, location);
    response.prepare_payload();
    return response;
  }
  const auto found = routes_.find(*path);
  if (found != routes_.end()) return found->second(request);

  HttpResponse response = NewResponse(http::status::not_found, request.version());
  SetPlainTextHeaders(response);
  response.body() = "404 page not found\n";
  response.prepare_payload();
  return response;
}

}  // namespace tz61
