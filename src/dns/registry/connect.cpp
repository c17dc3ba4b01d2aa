#include "dns/registry/connect.hpp"

#include <algorithm>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void Connection::Close() {
  if (!open) return;
  open = false;
  beast::error_code ignored;
  stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
  stream.close();
  idle.cancel();
}

std::string PeerText(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

std::string Reason(const beast::error_code& ec) { return LowerFirstLetter(ec.message()); }

asio::awaitable<tl::expected<std::shared_ptr<Connection>, std::string>> Connect(asio::io_context& io,
                                                                                const Addresses& addresses,
                                                                                uint16_t port,
                                                                                const ConnectLimits& limits) {
  const auto connect_deadline = std::min(limits.deadline, std::chrono::steady_clock::now() + limits.connect_timeout);
  auto conn = std::make_shared<Connection>(io);
  std::string last;
  for (const auto& address : addresses) {
    const tcp::endpoint endpoint(address, port);
    conn->peer = PeerText(endpoint);
    conn->stream.expires_at(connect_deadline);
    auto [ec] = co_await conn->stream.async_connect(endpoint, asio::as_tuple(asio::use_awaitable));
    if (!ec) co_return conn;
    if (ec == beast::error::timeout) {
      if (connect_deadline < limits.deadline) {
        co_return tl::unexpected("connect to " + conn->peer + ": timed out after " +
                                 FormatDuration(limits.connect_timeout));
      }
      co_return tl::unexpected("timed out after " + FormatDuration(limits.timeout) + " connecting to " + conn->peer);
    }
    last = "connect to " + conn->peer + ": " + Reason(ec);
    conn = std::make_shared<Connection>(io);
  }
  co_return tl::unexpected(last.empty() ? "no address to connect to" : last);
}

}  // namespace tz61::dns
