#include "http_client/connect.hpp"

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61 {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;

void EndpointConnection::Close() {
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

std::string ErrorText(const beast::error_code& ec) { return LowerFirstLetter(ec.message()); }

Addresses InterleaveFamilies(const Addresses& addresses) {
  Addresses preferred, other;
  for (const auto& a : addresses) (a.is_v6() == addresses.front().is_v6() ? preferred : other).push_back(a);
  Addresses out;
  out.reserve(addresses.size());
  for (size_t i = 0; i < std::max(preferred.size(), other.size()); ++i) {
    if (i < preferred.size()) out.push_back(preferred[i]);
    if (i < other.size()) out.push_back(other[i]);
  }
  return out;
}

namespace {

// The attempts of one Connect, on the loop. Each attempt's handler and the
// stagger timer hold it; the awaiting coroutine is woken through `waiter`.
struct Race : std::enable_shared_from_this<Race> {
  Race(asio::io_context& context, Addresses list, uint16_t p, const HttpSettings& settings,
       std::chrono::steady_clock::time_point until)
      : io(context),
        addresses(std::move(list)),
        port(p),
        stagger_time(settings.connect_stagger),
        max_attempts(std::max<size_t>(settings.connect_attempts, 1)),
        budget(settings.budget),
        stagger(context),
        waiter(context, until) {}

  asio::io_context& io;
  const Addresses addresses;  // in the order they are tried
  const uint16_t port;
  const std::chrono::milliseconds stagger_time;
  const size_t max_attempts;
  const ReadBudget budget;  // of the connections made
  asio::steady_timer stagger;
  asio::steady_timer waiter;
  std::vector<std::shared_ptr<EndpointConnection>> trying;  // attempts under way
  size_t next = 0;                                          // the next address to try
  std::shared_ptr<EndpointConnection> winner;
  std::string last;  // the last attempt's failure
  bool done = false;

  void Start() {
    if (done || next == addresses.size()) return;
    if (trying.size() >= max_attempts) {
      const std::shared_ptr<EndpointConnection> oldest = trying.front();
      trying.erase(trying.begin());
      oldest->Close();  // its handler comes aborted and finds it gone
    }
    const tcp::endpoint endpoint(addresses[next++], port);
    auto conn = std::make_shared<EndpointConnection>(io, budget);
    conn->peer = PeerText(endpoint);
    trying.push_back(conn);
    conn->stream.socket().async_connect(
        endpoint, [self = shared_from_this(), conn](const beast::error_code& ec) { self->Finished(conn, ec); });
    if (next < addresses.size()) {
      stagger.expires_after(stagger_time);
      stagger.async_wait([self = shared_from_this()](const beast::error_code& ec) {
        if (!ec) self->Start();
      });
    }
  }

  void Finished(const std::shared_ptr<EndpointConnection>& conn, const beast::error_code& ec) {
    const auto it = std::find(trying.begin(), trying.end(), conn);
    if (done || it == trying.end()) return;
    trying.erase(it);
    if (!ec) {
      winner = conn;
      End();
      return;
    }
    last = "connect to " + conn->peer + ": " + ErrorText(ec);
    conn->Close();
    Start();
    if (trying.empty() && next == addresses.size()) End();
  }

  // Stops every attempt still under way and wakes the coroutine.
  void End() {
    done = true;
    stagger.cancel();
    for (auto& conn : trying) conn->Close();
    waiter.cancel();
  }

  // The peers still tried, for the time-out's text.
  std::string Trying() const {
    std::string out;
    for (const auto& conn : trying) out += (out.empty() ? "" : ", ") + conn->peer;
    return out;
  }
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<EndpointConnection>>> Connect(asio::io_context& io, const Addresses& addresses,
                                                                     uint16_t port, const HttpSettings& settings,
                                                                     std::chrono::steady_clock::time_point deadline) {
  if (addresses.empty()) co_return Fail("no address to connect to");
  const auto connect_deadline = std::min(deadline, std::chrono::steady_clock::now() + settings.connect_timeout);
  auto race = std::make_shared<Race>(io, InterleaveFamilies(addresses), port, settings, connect_deadline);
  race->Start();
  co_await race->waiter.async_wait(asio::as_tuple(asio::use_awaitable));
  if (race->winner) co_return race->winner;
  if (race->done) co_return Fail(race->last);
  // The time is up with attempts still under way.
  const std::string peers = race->Trying();
  race->End();
  if (connect_deadline < deadline) {
    co_return Fail("connect to " + peers + ": timed out after " + FormatDuration(settings.connect_timeout));
  }
  co_return Fail("timed out after " + FormatDuration(settings.timeout) + " connecting to " + peers);
}

}  // namespace tz61
