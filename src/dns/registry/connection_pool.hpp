#pragma once
// The kept-alive connections of the HTTP client and the request sent on one:
// a GET written to the endpoint's idle connection, or to a new one, and its
// answer read (interim answers skipped, the body gunzipped and bounded).

#include <chrono>
#include <cstddef>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/message.hpp>
#include <tl/expected.hpp>

#include "dns/registry/connect.hpp"
#include "dns/registry/http_settings.hpp"
#include "dns/registry/http_target.hpp"
#include "dns/registry/resolver.hpp"

namespace tz61::dns {

// What one request of a chain gave.
struct Answer {
  unsigned status = 0;
  std::optional<std::string> location;  // of a redirect
  std::string body;                     // of the final answer
};

struct StepFailure {
  FetchStage stage;
  std::string reason;
};

using Step = tl::expected<Answer, StepFailure>;

using GetRequest = boost::beast::http::request<boost::beast::http::empty_body>;

// Runs on the loop of `io`; `settings` and `resolver` must outlive it. One
// request at a time.
class ConnectionPool {
 public:
  ConnectionPool(boost::asio::io_context& io, const HttpSettings& settings, Resolver& resolver);
  // Closes the kept-alive connections.
  ~ConnectionPool();
  ConnectionPool(const ConnectionPool&) = delete;
  ConnectionPool& operator=(const ConnectionPool&) = delete;

  // Sends `request` to `hop` (the proxy when `via_proxy`: its lookup and
  // connect failures then begin with "proxy: ") on the kept-alive connection of `key` or a new
  // one, and reads the answer by `deadline`. A redirect's body is read to
  // keep the connection and then dropped. A GET is sent again once, on a new
  // connection, when a reused one turns out closed before the first byte of
  // the answer. The connection is kept for the next request of `key` when
  // the answer allows it, and closed after max_idle unused.
  boost::asio::awaitable<Step> Request(const Target& hop, const std::string& key, bool via_proxy,
                                       const GetRequest& request, std::chrono::steady_clock::time_point deadline);

  // Kept-alive connections open now.
  size_t Open() const;

 private:
  std::shared_ptr<Connection> Take(const std::string& key);
  void Park(const std::string& key, std::shared_ptr<Connection> conn);

  boost::asio::io_context& io_;
  const HttpSettings& settings_;
  Resolver& resolver_;
  std::map<std::string, std::shared_ptr<Connection>> pool_;
};

}  // namespace tz61::dns
