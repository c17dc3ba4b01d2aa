#pragma once
// The HTTP client of the commit sources: a plain-HTTP GET of one URL whose
// connection is kept for later requests to the same endpoint.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>
#include <vector>

#include <tl/expected.hpp>

namespace tz61::dns {

// The limits of one request. Tests shorten the time-outs.
struct HttpSettings {
  // Resolve entries ("host:port:address") that stand in for name resolution.
  std::vector<std::string> resolve;
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The whole request: connecting, waiting for the answer, reading the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // An idle connection is not reused after this long.
  std::chrono::seconds max_idle = std::chrono::seconds(90);
  // Redirects followed in one chain; one more redirect answer fails.
  long max_redirects = 9;
  // A longer body makes the read fail.
  size_t body_limit = size_t{16} << 20;
};

// Where a GET failed: no answer came (connection, time-out before the
// answer's headers, too many redirects, ...), or the answer came and reading
// its body failed (time-out during the body, body over the limit, bad gzip).
enum class FetchStage { Request, Read };

struct FetchFailure {
  FetchStage stage;
  std::string message;  // "GET <url>: <reason>", one line
};

// The body of an answer, whatever its status.
using FetchResult = tl::expected<std::string, FetchFailure>;

// One endpoint's HTTP client: HTTP/1.1 GET with Accept-Encoding gzip (decoded
// transparently), redirects, time-outs and the proxy taken from HTTP_PROXY
// (else http_proxy) and NO_PROXY (else no_proxy), read once, when made. Not
// thread-safe: one caller at a time.
class HttpFetcher {
 public:
  HttpFetcher(std::string url, const HttpSettings& settings);
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  FetchResult Get();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
};

}  // namespace tz61::dns
