#pragma once
// The HTTP client of the commit sources: plain HTTP/1.1 GET on the collection
// task's event loop (Boost.Beast), with gzip, redirects, the proxy of the
// environment, kept-alive connections and bounded time.

#include <cstddef>
#include <memory>
#include <string>
#include <string_view>

#include "http_client/http_settings.hpp"
#include "http_client/proxy.hpp"
#include "http_client/resolver.hpp"
#include "service/util/event_loop.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// GET over plain HTTP/1.1 with "Accept-Encoding: gzip" (decoded here) and no
// other header of its own besides Host; redirects (301, 302, 303, 307, 308)
// resolved against the request's URL and followed only to http: URLs; a
// request through the proxy in absolute form; an endpoint's addresses tried
// in turn inside the connect bound; one kept-alive connection per endpoint
// (host and port, or the proxy), for the endpoints of the last two URLs asked
// for and two others at most, closed by a timer when unused for max_idle and
// at once when the peer closes it or sends anything while it is idle; a GET
// sent again once, on a new connection, when a reused one turns out closed
// before the first byte of the answer.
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

  // Runs the loop until the answer's body is read (whatever the answer's
  // status) or the GET failed: kNoAnswer or kUnreadBody, with the message
  // "GET <url>: <reason>" on one line.
  Result<std::string> Get(std::string_view url);

  // Kept-alive connections open now.
  size_t OpenConnections() const;

 private:
  struct Impl;
  EventLoop& loop_;
  std::shared_ptr<Impl> impl_;
};

}  // namespace tz61
