/*
 * Sends GET requests over kept connections, dialling a new one when none fits. Request takes a
 * connection out of pool_ or has Dial make one, writes with Send, reads through ReadAnswer, and
 * then parks or closes it. While parked, a connection is watched by an idle timer and a read wait,
 * which drop it when it goes stale. The parked count of a connection tells the handlers of an
 * earlier stay from those of the present one. own_ lists the recent first-hop keys, whose
 * connections Trim spares.
 */
#include "http_client/connection_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/write.hpp>

#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;

// Errors come back as values beside the result instead of being thrown, so the callers below can
// sort them.
constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// One read from the connection.
constexpr size_t kReadSize = 64 * 1024;

// Reads the answer to the request just written, until it is whole or has
// failed, by `deadline`.
asio::awaitable<AnswerReader::State> ReadAnswer(EndpointConnection& conn, AnswerReader& answer, MonoTime deadline,
                                                std::chrono::milliseconds timeout) {
  for (AnswerReader::State state = answer.Take();; state = answer.Take()) {
    if (state != AnswerReader::State::kNeedBytes) co_return state;
    conn.Expire(deadline);
    // Expire leaves the flag standing if this deadline has already come. Its cancel is then past
    // and would not stop a read begun now.
    if (conn.timed_out) co_return answer.TimedOut(timeout);
    auto [error, n] = co_await conn.socket.async_read_some(conn.reader.Room(kReadSize), kAwait);
    const beast::error_code ec = conn.Outcome(error);
    conn.reader.Commit(n);
    // An end of stream is not yet a failure: a body without a length ends this way, and Closed
    // decides.
    if (ec == asio::error::eof) co_return answer.Closed();
    if (ec == beast::error::timeout) co_return answer.TimedOut(timeout);
    if (ec) co_return answer.Broken(ec);
  }
}

}  // namespace

ConnectionPool::ConnectionPool(EventLoop& loop, const HttpSettings& settings, Resolver& resolver)
    : loop_(loop), settings_(settings), resolver_(resolver) {}

ConnectionPool::~ConnectionPool() {
  // Closing also cancels the two waits of a parked connection, whose handlers hold a reference to
  // it.
  for (auto& [key, kept] : pool_) kept.conn->Close();
}

size_t ConnectionPool::Open() const {
  return static_cast<size_t>(
      std::count_if(pool_.begin(), pool_.end(), [](const auto& entry) { return entry.second.conn->open; }));
}

std::shared_ptr<EndpointConnection> ConnectionPool::Take(const std::string& key) {
  const auto it = pool_.find(key);
  if (it == pool_.end()) return nullptr;
  std::shared_ptr<EndpointConnection> conn = std::move(it->second.conn);
  pool_.erase(it);
  // Raised before the waits are cancelled: a handler that was already due then sees a different
  // count and leaves the connection alone.
  ++conn->parked;
  conn->idle.Cancel();
  beast::error_code ignored;
  conn->socket.cancel(ignored);  // the watch
  if (!conn->open) return nullptr;
  // Bytes that came while it was idle answer no request of ours, and an end
  // of stream means the peer is gone: either way a new connection serves.
  pollfd p{conn->socket.native_handle(), POLLIN, 0};
  // A time-out of 0 makes this a check without waiting. Any result but 0, a failed poll included,
  // discards the connection.
  if (::poll(&p, 1, 0) != 0) {
    conn->Close();
    return nullptr;
  }
  return conn;
}

void ConnectionPool::Park(const std::string& key, std::shared_ptr<EndpointConnection> conn) {
  // One connection is kept per key, so the newcomer displaces the one parked before. If a handler
  // of the old one still runs, Drop sees that the entry now holds another connection and leaves
  // it.
  if (auto old = pool_.find(key); old != pool_.end()) old->second.conn->Close();
  const uint64_t parked = ++conn->parked;
  // The handlers can outlive the pool; a weak pointer lets them notice that and just close the
  // connection.
  const std::weak_ptr<ConnectionPool*> pool = self_;
  // Either handler closes the connection when it is still the one parked:
  // one that was already due when it was taken out again comes with no
  // error, and the count tells it apart.
  const auto drop = [conn, parked, pool, key](const beast::error_code& ec) {
    if (ec || conn->parked != parked) return;
    if (const auto self = pool.lock()) {
      (*self)->Drop(key, conn);
    } else {
      conn->Close();
    }
  };
  // Without this the finished request's deadline would still come and cancel the read wait below.
  conn->Unbounded();
  conn->idle.ExpiresAfter(settings_.max_idle);
  conn->idle.AsyncWait(drop);
  // Becomes ready both when bytes arrive and when the peer closes; neither is wanted on an idle
  // connection.
  conn->socket.async_wait(asio::ip::tcp::socket::wait_read, drop);
  // The growing number records the order of parking, by which Trim finds the oldest.
  pool_[key] = Kept{std::move(conn), ++parks_};
  Trim();
}

void ConnectionPool::Drop(const std::string& key, const std::shared_ptr<EndpointConnection>& conn) {
  conn->Close();
  if (const auto it = pool_.find(key); it != pool_.end() && it->second.conn == conn) pool_.erase(it);
}

void ConnectionPool::NoteFirstHop(const std::string& key) {
  std::erase(own_, key);
  // The latest key stands at the back. With own_kept at 2, the hops A, B, A leave B, A, and a
  // further C leaves A, C. B's connection is not closed here; it merely counts among the others at
  // the next Trim.
  own_.push_back(key);
  if (own_.size() > settings_.own_kept) own_.erase(own_.begin());
}

void ConnectionPool::Trim() {
  for (;;) {
    size_t others = 0;
    auto oldest = pool_.end();
    for (auto it = pool_.begin(); it != pool_.end(); ++it) {
      if (std::find(own_.begin(), own_.end(), it->first) != own_.end()) continue;
      ++others;
      if (oldest == pool_.end() || it->second.order < oldest->second.order) oldest = it;
    }
    // Past this line at least one entry was counted, so oldest points to one. With others_kept at
    // 2 and others parked as 4, 7 and 9, number 4 goes and the next turn returns.
    if (others <= settings_.others_kept) return;
    const std::string key = oldest->first;
    const std::shared_ptr<EndpointConnection> conn = oldest->second.conn;
    Drop(key, conn);
  }
}

asio::awaitable<Result<std::shared_ptr<EndpointConnection>>> ConnectionPool::Dial(const Target& hop, bool via_proxy,
                                                                                  MonoTime deadline) {
  const std::string label = via_proxy ? "proxy: " : "";
  auto addresses = co_await resolver_.Resolve(hop.host, hop.port, deadline);
  // Failures to resolve or connect are kNoAnswer, and the label tells a proxy's trouble from that
  // of the target.
  if (!addresses) co_return Fail(label + addresses.error().message, ErrorKind::kNoAnswer);
  auto made = co_await Connect(loop_, *addresses, hop.port, settings_, deadline);
  if (!made) co_return Fail(label + made.error().message, ErrorKind::kNoAnswer);
  co_return std::move(*made);
}

asio::awaitable<beast::error_code> ConnectionPool::Send(EndpointConnection& conn, const GetRequest& request,
                                                        MonoTime deadline) {
  conn.Expire(deadline);
  // A time already up is reported before anything is written.
  if (conn.timed_out) co_return beast::error::timeout;
  auto [error, written] = co_await http::async_write(conn.socket, request, kAwait);
  const beast::error_code ec = conn.Outcome(error);
  // Part of the request may have gone out, so the connection cannot carry another one.
  if (ec) conn.Close();
  co_return ec;
}

asio::awaitable<Result<Answer>> ConnectionPool::Request(const Target& hop, const std::string& key, bool via_proxy,
                                                        bool first, const GetRequest& request, MonoTime deadline) {
  if (first) NoteFirstHop(key);
  // A reused connection that the peer closed meanwhile fails before the
  // answer's first byte: the request goes again on a new one, once.
  for (bool may_retry = true;; may_retry = false) {
    // Taking removes the connection from the pool, so a second request with the same key cannot
    // write on it meanwhile.
    std::shared_ptr<EndpointConnection> conn = Take(key);
    // Only a reused connection earns a second try. In the second turn may_retry is already false,
    // so even if Take finds another parked connection, its failure is final.
    may_retry = may_retry && conn != nullptr;
    if (!conn) {
      auto opened = co_await Dial(hop, via_proxy, deadline);
      if (!opened) co_return Forward(opened);
      conn = std::move(*opened);
    }
    if (const beast::error_code ec = co_await Send(*conn, request, deadline)) {
      // A time-out is never tried again: the deadline covers the whole request, and a new
      // connection would have no time left.
      if (ec == beast::error::timeout) {
        co_return Fail("timed out after " + FormatDuration(settings_.timeout) + " sending the request to " + conn->peer,
                       ErrorKind::kNoAnswer);
      }
      if (may_retry) continue;
      co_return Fail("sending the request to " + conn->peer + ": " + ErrorText(ec), ErrorKind::kNoAnswer);
    }
    AnswerReader answer(conn->reader, conn->peer, settings_.body_limit);
    if (co_await ReadAnswer(*conn, answer, deadline, settings_.timeout) == AnswerReader::State::kFailed) {
      conn->Close();
      // Once a byte of the answer has come, or the time was up, the failure is returned instead of
      // sending the request again.
      if (may_retry && answer.Unanswered()) continue;
      co_return tl::unexpected(answer.failure());
    }
    // Asked before the connection is handed over, as KeepAlive looks into its reader. TakeAnswer
    // below needs only what the AnswerReader holds itself, so it may follow Park.
    if (answer.KeepAlive()) {
      Park(key, std::move(conn));
    } else {
      conn->Close();
    }
    co_return answer.TakeAnswer();
  }
}

}  // namespace tz61
