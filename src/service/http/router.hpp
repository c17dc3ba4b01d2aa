#pragma once
// The router: maps exact request paths to their handlers. A path that is not
// in clean form is redirected (301) to the clean one, any other path gets
// 404; a target that is not a path, or has a bad percent escape, gets 400.
// No I/O here: the server hands it parsed requests.

#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/string_body.hpp>

#include <functional>
#include <map>
#include <string>

namespace tz61 {

using HttpRequest = boost::beast::http::request<boost::beast::http::string_body>;
using HttpResponse = boost::beast::http::response<boost::beast::http::string_body>;

// Turns a request into its full response, Content-Length set; for HEAD the
// body is kept, and the server drops it after the headers. Called on the
// server's threads, also beside itself.
using HttpHandler = std::function<HttpResponse(const HttpRequest&)>;

class Router {
 public:
  // Serves exactly `path` (a clean path; trailing slashes count) with
  // `handler`. Routes are added at start-up, before the server runs; a path
  // added twice keeps the last handler.
  void Handle(std::string path, HttpHandler handler);

  // The response to a request. Sets version and Content-Length, not
  // keep-alive. Thread-safe once the routes are in place.
  HttpResponse Route(const HttpRequest& request) const;

 private:
  std::map<std::string, HttpHandler, std::less<>> routes_;
};

// A response of `status` with the same version as the request's.
HttpResponse NewResponse(boost::beast::http::status status, unsigned version);

// The two headers of the service's own text answers (404, 500): a plain-text
// content type and "X-Content-Type-Options: nosniff".
void SetPlainTextHeaders(HttpResponse& response);

// A plain-text error response "<code> <reason>" for the given status, as sent
// before the server closes a connection with an unreadable request.
HttpResponse PlainError(boost::beast::http::status status, unsigned version);

}  // namespace tz61
