/*
 * Turns a parsed HTTP request into a complete response without doing any network I/O. Route splits
 * the target, decodes the path and compares it with its clean form; the outcome is an error, a
 * redirect, a 404 or a call to the metrics handler. The handler gathers the registry, lets the
 * exposition code pick a format and write the body, and compresses it if the client accepts that.
 * It holds plain pointers into the registry, which therefore has to outlive the handler and its
 * copies.
 */
#include "service/endpoint_router.hpp"

#include <cctype>
#include <stdexcept>
#include <vector>

#include <boost/beast/http/field.hpp>
#include <boost/beast/http/status.hpp>
#include <boost/beast/http/verb.hpp>

#include "service/endpoint.hpp"
#include "service/exposition.hpp"

namespace tz61 {
namespace {

namespace http = boost::beast::http;

constexpr std::string_view kMetricsPath = "/metrics";
constexpr boost::beast::string_view kPlainText = "text/plain; charset=utf-8";

// Beast of this version speaks Boost's string_view.
std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }
boost::beast::string_view Beast(std::string_view s) { return {s.data(), s.size()}; }

// The two headers of the router's own text answers (404, 500).
void SetPlainTextHeaders(HttpResponse& response) {
  response.set(http::field::content_type, kPlainText);
  response.set("X-Content-Type-Options", "nosniff");
}

HttpResponse NewResponse(http::status status, unsigned version) {
  HttpResponse response;
  response.result(status);
  response.version(version);
  return response;
}

// Gives -1 for a character that is not a hex digit, which DecodePath tests before it combines two
// digits.
int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

// The path and query of a request target in origin form ("/p?q") or absolute
// form ("http://host/p?q"). False for anything else (the asterisk form, a
// target without a leading slash).
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query, bool& has_query) {
  const size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/') {
    // Rejects "*" and "host:80", which have no "://", and "://x", whose scheme is empty.
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : target.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    target.remove_prefix(scheme + 3);
    const size_t start = target.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  const size_t mark = target.find('?');
  has_query = mark != std::string_view::npos;
  path = target.substr(0, mark);
  query = has_query ? target.substr(mark + 1) : std::string_view();
  return true;
}

}  // namespace

// Works on whole segments with a stack: ".." pops one, and at the root it has no effect.
// "/a/../metrics//" pushes a, pops it, pushes metrics and skips the empty parts, giving
// "/metrics/".
std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (const auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // Looks at the original path, since the segments no longer show a final slash. "/a/." ends in a
  // dot and becomes "/a".
  if (path.back() == '/') clean += '/';
  return clean;
}

// A plus sign stays a plus sign. An escaped slash becomes a real one, so CleanPath later treats it
// as a separator. "%6D" gives 6 * 16 + 13 = 109, the letter m, so "/%6Detrics" reaches the handler
// without a redirect.
Result<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    // An escape needs three characters from the percent sign on; "/a%4" has two left and fails
    // with "%4" in the message.
    if (path.size() - i < 3) return Fail("invalid URL escape \"" + std::string(path.substr(i)) + "\"");
    const int hi = HexValue(path[i + 1]);
    const int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Unsigned, because std::isalnum is undefined for negative values and the shift below needs
    // the plain byte value. The percent sign is not in the kept set, so it becomes %25 and decodes
    // back to itself.
    const auto u = static_cast<unsigned char>(c);
    if (std::isalnum(u) || std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

HttpResponse PlainError(http::status status, unsigned version) {
  HttpResponse response = NewResponse(status, version);
  response.set(http::field::content_type, kPlainText);
  response.body() = std::to_string(static_cast<unsigned>(status)) + " " + std::string(http::obsolete_reason(status));
  response.prepare_payload();
  return response;
}

HttpResponse Route(const HttpRequest& request, MetricsHandler& handler) {
  std::string_view raw_path, query;
  bool has_query = false;
  if (!SplitTarget(Std(request.target()), raw_path, query, has_query)) {
    return PlainError(http::status::bad_request, request.version());
  }
  const auto path = DecodePath(raw_path);
  if (!path) return PlainError(http::status::bad_request, request.version());

  const std::string clean = CleanPath(*path);
  // Compares decoded text, so the escaping used by the client does not matter. A clean path is
  // left unchanged by CleanPath, so following the redirect cannot cause another one.
  // "//metrics?x=1" is sent to "/metrics?x=1", with the query copied undecoded.
  if (clean != *path) {
    HttpResponse response = NewResponse(http::status::moved_permanently, request.version());
    std::string location = EscapePath(clean);
    if (!query.empty()) {
      location += '?';
      location += query;
    }
    response.set(http::field::location, location);
    response.prepare_payload();
    return response;
  }
  // "/metrics/" is already clean, as the final slash is kept, and so ends in the 404 below.
  if (*path == kMetricsPath) return handler.Handle(request);

  HttpResponse response = NewResponse(http::status::not_found, request.version());
  SetPlainTextHeaders(response);
  response.body() = "404 page not found\n";
  response.prepare_payload();
  return response;
}

Result<MetricsHandler> MetricsHandler::Make(MetricsRegistry& registry) {
  MetricsHandler handler;
  handler.registry_ = &registry;
  // The library reports a refused name or label by throwing; this is turned into a Result here so
  // that callers need no exception handling.
  try {
    handler.requests_ = &prometheus::BuildCounter()
                             .Name("promhttp_metric_handler_requests_total")
                             .Help("Total number of scrapes by HTTP status code.")
                             .Register(registry.Library());
    handler.ok_ = &handler.requests_->Add({{"code", "200"}});
    handler.failed_ = &handler.requests_->Add({{"code", "500"}});
    // Adding the series is enough to have it exposed at 0; no pointer is kept because Handle does
    // not set this status.
    handler.requests_->Add({{"code", "503"}});
    handler.in_flight_ = &prometheus::BuildGauge()
                              .Name("promhttp_metric_handler_requests_in_flight")
                              .Help("Current number of scrapes being served.")
                              .Register(registry.Library())
                              .Add({});
  } catch (const std::invalid_argument& e) {
    return Fail(e.what());
  }
  return handler;
}

HttpResponse MetricsHandler::Handle(const HttpRequest& request) {
  // Raised before the gathering, so a scrape counts itself as in flight, while its status is
  // counted after the body is written and shows up in a later scrape.
  in_flight_->Increment();
  HttpResponse response = NewResponse(http::status::ok, request.version());
  auto families = registry_->Gather();
  if (!families) {
    response.result(http::status::internal_server_error);
    SetPlainTextHeaders(response);
    response.body() = "An error has occurred while serving metrics:\n\n" + families.error().message + "\n";
  } else {
    // A missing header reads as an empty string, which selects the text format.
    const ExpositionFormat format = NegotiateFormat(Std(request[http::field::accept]));
    response.set(http::field::content_type, Beast(ContentType(format)));
    std::string body;
    WriteFamilies(*families, format, body);
    if (AcceptsGzip(Std(request[http::field::accept_encoding]))) {
      auto compressed = Gzip(body);
      if (compressed) {
        response.set(http::field::content_encoding, "gzip");
        body = std::move(*compressed);
      } else {
        // The compressor failed: the response ends short, as a failed write
        // would, with its status and headers already set.
        body.clear();
        response.set(http::field::content_encoding, "gzip");
      }
    }
    response.body() = std::move(body);
  }
  response.prepare_payload();
  in_flight_->Decrement();
  const unsigned code = response.result_int();
  (code == 200 ? *ok_ : code == 500 ? *failed_ : requests_->Add({{"code", std::to_string(code)}})).Increment();
  return response;
}

}  // namespace tz61
