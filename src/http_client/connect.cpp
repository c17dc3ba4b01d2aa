/*
 * Opens a TCP connection by racing attempts on an endpoint's addresses, and gives connections
 * their deadline handling. Connect orders the addresses, starts a Race and sleeps on its waiter
 * timer, which either runs out or is cancelled by End when the race is decided. Attempts, the
 * stagger timer and the coroutine share the Race, whose done flag and trying list tell late
 * handlers that they no longer count. A connection's timed_out flag links the timer set by Expire
 * to the error that Outcome reports.
 */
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

void EndpointConnection::Expire(MonoTime when) {
  // The same moment again keeps the running timer and also timed_out, so a caller can repeat
  // Expire before each operation and then test the flag to learn that the time has already come.
  if (when == deadline.expiry()) return;
  timed_out = false;
  deadline.ExpiresAt(when);
  deadline.AsyncWait([this](const beast::error_code& ec) {
    if (ec) return;  // lifted, moved, or the connection is gone
    timed_out = true;
    beast::error_code ignored;
    // Ends the operations under way with operation_aborted, which Outcome turns into a time-out.
    socket.cancel(ignored);
  });
}

beast::error_code EndpointConnection::Outcome(const beast::error_code& ec) const {
  // An operation that succeeded just as the deadline came counts as timed out too; another error,
  // such as a reset, stays what it is.
  if (timed_out && (ec == asio::error::operation_aborted || !ec)) return beast::error::timeout;
  return ec;
}

void EndpointConnection::Unbounded() {
  // The far expiry differs from a real deadline, so the next Expire arms the timer anew.
  deadline.ExpiresAt(MonoTime::max());
  timed_out = false;
}

void EndpointConnection::Close() {
  if (!open) return;
  // Cleared first, so a repeated Close does nothing; the attempts of a race and the pool's
  // handlers may close the same connection again.
  open = false;
  beast::error_code ignored;
  socket.shutdown(tcp::socket::shutdown_both, ignored);
  socket.close(ignored);
  idle.Cancel();
  deadline.Cancel();
}

std::string PeerText(const tcp::endpoint& e) {
  const std::string address = e.address().to_string();
  return (e.address().is_v6() ? "[" + address + "]" : address) + ":" + std::to_string(e.port());
}

std::string ErrorText(const beast::error_code& ec) { return LowerFirstLetter(ec.message()); }

Addresses InterleaveFamilies(const Addresses& addresses) {
  Addresses preferred, other;
  // For v6a, v6b, v6c, v4a the result is v6a, v4a, v6b, v6c. front() is read only inside the loop,
  // so an empty list gives an empty one.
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
  Race(EventLoop& event_loop, Addresses list, uint16_t p, const HttpSettings& settings, MonoTime until)
      : loop(event_loop),
        addresses(std::move(list)),
        port(p),
        stagger_time(settings.connect_stagger),
        max_attempts(std::max<size_t>(settings.connect_attempts, 1)),
        budget(settings.budget),
        stagger(event_loop),
        waiter(event_loop) {
    // The waiter's expiry is the time limit of the whole race; End wakes the coroutine earlier by
    // cancelling it.
    waiter.ExpiresAt(until);
  }

  EventLoop& loop;
  const Addresses addresses;  // in the order they are tried
  const uint16_t port;
  const std::chrono::milliseconds stagger_time;
  const size_t max_attempts;
  const ReadBudget budget;  // of the connections made
  LoopTimer stagger;
  LoopTimer waiter;
  std::vector<std::shared_ptr<EndpointConnection>> trying;  // attempts under way
  size_t next = 0;                                          // the next address to try
  std::shared_ptr<EndpointConnection> winner;
  std::string last;  // the last attempt's failure
  bool done = false;

  void Start() {
    if (done || next == addresses.size()) return;
    // With a limit of 2 and A and B under way, C's turn closes A. A leaves the list first, so its
    // aborted handler returns early and neither overwrites last nor starts another address.
    if (trying.size() >= max_attempts) {
      const std::shared_ptr<EndpointConnection> oldest = trying.front();
      trying.erase(trying.begin());
      oldest->Close();  // its handler comes aborted and finds it gone
    }
    const tcp::endpoint endpoint(addresses[next++], port);
    auto conn = std::make_shared<EndpointConnection>(loop, budget);
    conn->peer = PeerText(endpoint);
    trying.push_back(conn);
    // The handler holds the race and the connection, keeping both alive until the attempt
    // completes.
    conn->socket.async_connect(
        endpoint, [self = shared_from_this(), conn](const beast::error_code& ec) { self->Finished(conn, ec); });
    if (next < addresses.size()) {
      // Setting the timer again replaces the earlier wait, so after a failure that started an
      // address at once, the next one gets its full stagger time.
      stagger.ExpiresAfter(stagger_time);
      stagger.AsyncWait([self = shared_from_this()](const beast::error_code& ec) {
        if (!ec) self->Start();
      });
    }
  }

  void Finished(const std::shared_ptr<EndpointConnection>& conn, const beast::error_code& ec) {
    const auto it = std::find(trying.begin(), trying.end(), conn);
    // Covers attempts that were displaced as well as those completing after the race was decided.
    if (done || it == trying.end()) return;
    trying.erase(it);
    if (!ec) {
      winner = conn;
      End();
      return;
    }
    last = "connect to " + conn->peer + ": " + ErrorText(ec);
    conn->Close();
    // A failure brings the next address forward without waiting for the stagger timer.
    Start();
    // Asked after Start, which may have put a new attempt in the list. The race is lost only when
    // nothing is under way and no address is left.
    if (trying.empty() && next == addresses.size()) End();
  }

  // Stops every attempt still under way and wakes the coroutine.
  void End() {
    // Set before the closing, so the handlers of the closed attempts change nothing. The winner
    // has already left trying and stays open.
    done = true;
    stagger.Cancel();
    for (auto& conn : trying) conn->Close();
    waiter.Cancel();
  }

  // The peers still tried, for the time-out's text.
  std::string Trying() const {
    std::string out;
    for (const auto& conn : trying) out += (out.empty() ? "" : ", ") + conn->peer;
    return out;
  }
};

}  // namespace

asio::awaitable<Result<std::shared_ptr<EndpointConnection>>> Connect(EventLoop& loop, const Addresses& addresses,
                                                                     uint16_t port, const HttpSettings& settings,
                                                                     MonoTime deadline) {
  if (addresses.empty()) co_return Fail("no address to connect to");
  const auto connect_deadline = std::min(deadline, loop.clock().Mono() + settings.connect_timeout);
  auto race = std::make_shared<Race>(loop, InterleaveFamilies(addresses), port, settings, connect_deadline);
  race->Start();
  co_await race->waiter.AsyncWait(asio::as_tuple(asio::use_awaitable));
  // The winner is asked for first, so a connection made just as the time ran out is still used.
  if (race->winner) co_return race->winner;
  if (race->done) co_return Fail(race->last);
  // The time is up with attempts still under way.
  const std::string peers = race->Trying();
  race->End();
  // The text names the bound that cut the race short: with a connect time-out of 5 s and 3 s left
  // for the request, it is the request's time-out.
  if (connect_deadline < deadline) {
    co_return Fail("connect to " + peers + ": timed out after " + FormatDuration(settings.connect_timeout));
  }
  co_return Fail("timed out after " + FormatDuration(settings.timeout) + " connecting to " + peers);
}

}  // namespace tz61
