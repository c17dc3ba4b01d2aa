#pragma once
// The kept-alive connections of the HTTP client and the request sent on one:
// a GET written to the endpoint's idle connection, or to a new one, and its
// answer read (interim answers skipped, the body gunzipped and bounded).
//
// The pool is small whatever the peers do: it keeps the idle connections of
// the two endpoints that GETs were last asked of (their chains' first hops)
// and of at most two others (endpoints that redirects led to), the least
// recently used of those going first. A kept connection is watched: when its
// peer closes it or sends anything before the next request, it is closed at
// once, and it is looked at once more before it is used.

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>

#include "http_client/answer_reader.hpp"
#include "http_client/connect.hpp"
#include "http_client/http_settings.hpp"
#include "http_client/http_target.hpp"
#include "http_client/resolver.hpp"
#include "service/util/result.hpp"

namespace tz61 {

using GetRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Runs on `loop`; `settings` and `resolver` must outlive it. One
// request at a time.
class ConnectionPool {
 public:
  ConnectionPool(EventLoop& loop, const HttpSettings& settings, Resolver& resolver);
  // Closes the kept-alive connections.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Sends `request` to `hop` (the proxy when `via_proxy`: its lookup and
  // connect failures then begin with "proxy: "; `first` when it is the first
  // request of a GET's chain) on the kept-alive connection of `key` or a new
  // one, and reads the answer by `deadline`. A redirect's body is read to
  // keep the connection and then dropped. A GET is sent again once, on a new
  // connection, when a reused one turns out closed before the first byte of
  // the answer. The connection is kept for the next request of `key` when
  // the answer allows it, and closed after max_idle unused.
  boost::asio::awaitable<Result<Answer>> Request(const Target& hop, const std::string& key, bool via_proxy, bool first,
                                                 const GetRequest& request, MonoTime deadline);

  // Kept-alive connections open now.
  size_t Open() const;

 private:
  struct Kept {
    std::shared_ptr<EndpointConnection> conn;
    uint64_t order = 0;  // when it was parked: the smallest goes first
  };

  // The steps of a request: a kept connection taken out of the pool (or
  // none), a new one opened (lookup, connect), the request written (the
  // connection closed when that fails).
  std::shared_ptr<EndpointConnection> Take(const std::string& key);
  boost::asio::awaitable<Result<std::shared_ptr<EndpointConnection>>> Dial(const Target& hop, bool via_proxy,
                                                                           MonoTime deadline);
  boost::asio::awaitable<boost::beast::error_code> Send(EndpointConnection& conn, const GetRequest& request,
                                                        MonoTime deadline);
  void Park(const std::string& key, std::shared_ptr<EndpointConnection> conn);
  // Closes a kept connection and forgets it, unless it was taken or
  // replaced meanwhile.
  void Drop(const std::string& key, const std::shared_ptr<EndpointConnection>& conn);
  // Closes the least recently parked connections of other endpoints beyond
  // the settings' others_kept.
  void Trim();
  void NoteFirstHop(const std::string& key);

  EventLoop& loop_;
  const HttpSettings& settings_;
  Resolver& resolver_;
  std::map<std::string, Kept> pool_;
  std::vector<std::string> own_;  // the last own_kept first hops, oldest first
  uint64_t parks_ = 0;
  // The handlers of kept connections outlive the pool only as long as this
  // does not: they hold it weakly.
  std::shared_ptr<ConnectionPool*> self_ = std::make_shared<ConnectionPool*>(this);
};

}  // namespace tz61
