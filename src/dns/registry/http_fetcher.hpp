#pragma once
// The HTTP client of the commit sources: plain HTTP/1.1 GET on the collection
// task's event loop (Boost.Beast), with gzip, redirects, the proxy of the
// environment, kept-alive connections and bounded time.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <boost/asio/ip/address.hpp>
#include <tl/expected.hpp>

#include "service/util/event_loop.hpp"
#include "service/util/result.hpp"

namespace tz61::dns {

// Where a GET failed: no answer came (name resolution, connection, time-out
// before the answer's headers, a broken answer, a redirect not followed, too
// many redirects), or the answer came and reading its body failed (time-out
// or end of the connection during the body, body over the limit, bad gzip).
enum class FetchStage { Request, Read };

struct FetchFailure {
  FetchStage stage;
  // "GET <url>: <reason>", one line.
  std::string message;
};

// The body of the answer, whatever its status.
using FetchResult = tl::expected<std::string, FetchFailure>;

// A blocking name lookup: the addresses of `host`, or why there are none.
using Lookup = std::function<Result<std::vector<boost::asio::ip::address>>(const std::string& host)>;

// The system resolver (getaddrinfo); errors read "lookup <host>: <reason>".
Result<std::vector<boost::asio::ip::address>> SystemLookup(const std::string& host);

struct HttpSettings {
  // Connecting to one endpoint, all its addresses tried in turn.
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The whole GET: lookups, connecting, every request of a redirect chain,
  // the answers and the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // A kept-alive connection is closed after this long unused.
  std::chrono::milliseconds max_idle = std::chrono::seconds(90);
  // Redirects followed in one chain; one more redirect answer fails.
  int max_redirects = 9;
  // A longer body (after gzip decoding) makes the read fail.
  size_t body_limit = size_t{16} << 20;
  // "host:port:address" entries that stand in for name resolution.
  std::vector<std::string> resolve;
  // Runs on a short-lived thread of its own for each lookup; when the time is
  // up first, the GET fails and the lookup is left to finish unobserved.
  Lookup lookup = SystemLookup;
};

// The proxy variables: HTTP_PROXY, else http_proxy; NO_PROXY, else no_proxy
// (an empty variable counts as unset).
struct ProxyEnvironment {
  std::string proxy;
  std::string no_proxy;
  static ProxyEnvironment Read();
};

// Whether a request to `host` (a name, or an IP literal without brackets)
// and `port` goes around the proxy by the comma-separated `no_proxy` list:
// "*" for every host; an IP literal ("10.1.2.3", "::1", "[::1]"); a CIDR
// range ("10.0.0.0/8", "fd00::/8") that holds the host's IP literal; a name,
// which also covers the names below it, with or without a leading dot or
// "*." ("example.org", ".example.org"). Names compare without regard to ASCII
// case; an entry may end in ":port" to cover that port alone.
bool BypassesProxy(std::string_view no_proxy, std::string_view host, uint16_t port);

// GET over plain HTTP/1.1 with "Accept-Encoding: gzip" (decoded here) and no
// other header of its own besides Host; redirects (301, 302, 303, 307, 308)
// resolved against the request's URL and followed only to http: URLs; a
// request through the proxy in absolute form; one kept-alive connection per
// endpoint (host and port, or the proxy), closed by a timer when unused for
// max_idle; a GET sent again once, on a new connection, when a reused one
// turns out closed before the first byte of the answer.
//
// Runs on `loop`, which must outlive it; one caller at a time, on the thread
// that may run the loop. The proxy variables are read when it is made.
class HttpFetcher {
 public:
  explicit HttpFetcher(EventLoop& loop, HttpSettings settings = {});
  HttpFetcher(EventLoop& loop, HttpSettings settings, ProxyEnvironment proxy);
  // Closes the kept-alive connections.
  ~HttpFetcher();
  HttpFetcher(const HttpFetcher&) = delete;
  HttpFetcher& operator=(const HttpFetcher&) = delete;

  // Runs the loop until the answer's body is read or the GET failed.
  FetchResult Get(std::string_view url);

  // Kept-alive connections open now.
  size_t OpenConnections() const;

 private:
  struct Impl;
  EventLoop& loop_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tz61::dns
