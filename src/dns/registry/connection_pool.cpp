#include "dns/registry/connection_pool.hpp"

#include <poll.h>

#include <algorithm>
#include <tuple>
#include <utility>
#include <vector>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/http/buffer_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>

#include "dns/registry/body_sink.hpp"
#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using SteadyTime = std::chrono::steady_clock::time_point;
using Parser = http::response_parser<http::buffer_body>;

constexpr auto kAwait = asio::as_tuple(asio::use_awaitable);

// Room for the header blocks of one answer: its interim answers' and its own.
constexpr uint32_t kHeaderLimit = 64 * 1024;
// One read of the body.
constexpr size_t kBodyChunk = 64 * 1024;

bool IsRedirect(unsigned status) {
  return status == 301 || status == 302 || status == 303 || status == 307 || status == 308;
}

StepFailure RequestFailure(std::string reason) { return StepFailure{FetchStage::Request, std::move(reason)}; }

// Reads the body of an answer whose headers `parser` holds.
asio::awaitable<std::optional<std::string>> ReadBody(Connection& conn, Parser& parser, BodySink& sink,
                                                     SteadyTime deadline, std::chrono::milliseconds timeout) {
  std::vector<char> chunk(kBodyChunk);
  while (!parser.is_done()) {
    parser.get().body().data = chunk.data();
    parser.get().body().size = chunk.size();
    conn.stream.expires_at(deadline);
    auto [ec, n] = co_await http::async_read(conn.stream, conn.buffer, parser, kAwait);
    if (ec == http::error::need_buffer) ec = {};
    const size_t got = chunk.size() - parser.get().body().size;
    if (auto error = sink.Append(chunk.data(), got)) co_return error;
    if (ec == beast::error::timeout) {
      co_return "timed out after " + FormatDuration(timeout) + " reading the body (" + std::to_string(sink.size()) +
          " bytes so far)";
    }
    if (ec) co_return "reading the body from " + conn.peer + ": " + Reason(ec);
  }
  co_return sink.Finish();
}

}  // namespace

ConnectionPool::ConnectionPool(asio::io_context& io, const HttpSettings& settings, Resolver& resolver)
    : io_(io), settings_(settings), resolver_(resolver) {}

ConnectionPool::~ConnectionPool() {
  for (auto& [key, kept] : pool_) kept.conn->Close();
}

size_t ConnectionPool::Open() const {
  return static_cast<size_t>(
      std::count_if(pool_.begin(), pool_.end(), [](const auto& entry) { return entry.second.conn->open; }));
}

std::shared_ptr<Connection> ConnectionPool::Take(const std::string& key) {
  const auto it = pool_.find(key);
  if (it == pool_.end()) return nullptr;
  std::shared_ptr<Connection> conn = std::move(it->second.conn);
  pool_.erase(it);
  ++conn->parked;
  conn->idle.cancel();
  beast::error_code ignored;
  conn->stream.socket().cancel(ignored);  // the watch
  if (!conn->open) return nullptr;
  // Bytes that came while it was idle answer no request of ours, and an end
  // of stream means the peer is gone: either way a new connection serves.
  pollfd p{conn->stream.socket().native_handle(), POLLIN, 0};
  if (::poll(&p, 1, 0) != 0) {
    conn->Close();
    return nullptr;
  }
  return conn;
}

void ConnectionPool::Park(const std::string& key, std::shared_ptr<Connection> conn) {
  if (auto old = pool_.find(key); old != pool_.end()) old->second.conn->Close();
  const uint64_t parked = ++conn->parked;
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
  conn->idle.expires_after(settings_.max_idle);
  conn->idle.async_wait(drop);
  conn->stream.socket().async_wait(asio::ip::tcp::socket::wait_read, drop);
  pool_[key] = Kept{std::move(conn), ++parks_};
  Trim();
}

void ConnectionPool::Drop(const std::string& key, const std::shared_ptr<Connection>& conn) {
  conn->Close();
  if (const auto it = pool_.find(key); it != pool_.end() && it->second.conn == conn) pool_.erase(it);
}

void ConnectionPool::NoteFirstHop(const std::string& key) {
  std::erase(own_, key);
  own_.push_back(key);
  if (own_.size() > kOwnKept) own_.erase(own_.begin());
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
    if (others <= kOthersKept) return;
    const std::string key = oldest->first;
    const std::shared_ptr<Connection> conn = oldest->second.conn;
    Drop(key, conn);
  }
}

asio::awaitable<Step> ConnectionPool::Request(const Target& hop, const std::string& key, bool via_proxy, bool first,
                                              const GetRequest& request, SteadyTime deadline) {
  const std::string label = via_proxy ? "proxy: " : "";
  if (first) NoteFirstHop(key);
  for (int attempt = 0;; ++attempt) {
    std::shared_ptr<Connection> conn = Take(key);
    const bool reused = conn != nullptr;
    if (!conn) {
      auto addresses = co_await resolver_.Resolve(hop.host, hop.port, deadline);
      if (!addresses) co_return tl::unexpected(RequestFailure(label + addresses.error().message));
      auto made = co_await Connect(io_, *addresses, hop.port, settings_, deadline);
      if (!made) co_return tl::unexpected(RequestFailure(label + made.error()));
      conn = std::move(*made);
    }
    // A reused connection that the peer closed meanwhile fails before the
    // answer's first byte: the request goes again on a new one, once.
    const bool may_retry = reused && attempt == 0;

    conn->stream.expires_at(deadline);
    auto [write_error, written] = co_await http::async_write(conn->stream, request, kAwait);
    if (write_error) {
      conn->Close();
      if (may_retry && write_error != beast::error::timeout) continue;
      if (write_error == beast::error::timeout) {
        co_return tl::unexpected(RequestFailure("timed out after " + FormatDuration(settings_.timeout) +
                                                " sending the request to " + conn->peer));
      }
      co_return tl::unexpected(RequestFailure("sending the request to " + conn->peer + ": " + Reason(write_error)));
    }

    // Interim (1xx) answers are skipped, any number of them: the deadline
    // bounds their time, and the header limit the bytes of all of them with
    // the final answer's header block.
    auto parser = std::make_unique<Parser>();
    beast::error_code ec;
    uint32_t header_room = kHeaderLimit;
    for (;;) {
      parser->header_limit(header_room);
      parser->body_limit(boost::none);
      conn->stream.expires_at(deadline);
      size_t used = 0;
      std::tie(ec, used) = co_await http::async_read_header(conn->stream, conn->buffer, *parser, kAwait);
      if (ec) break;
      const unsigned status = parser->get().result_int();
      if (status < 100 || status >= 200 || status == 101) break;
      header_room -= static_cast<uint32_t>(std::min<size_t>(used, header_room));
      parser = std::make_unique<Parser>();
    }
    if (ec) {
      const bool nothing = !parser->got_some() && conn->buffer.size() == 0;
      conn->Close();
      if (may_retry && nothing && ec != beast::error::timeout) continue;
      if (ec == beast::error::timeout) {
        co_return tl::unexpected(RequestFailure("timed out after " + FormatDuration(settings_.timeout) +
                                                " waiting for the answer from " + conn->peer));
      }
      co_return tl::unexpected(RequestFailure("reading the answer from " + conn->peer + ": " + Reason(ec)));
    }

    Answer answer;
    answer.status = parser->get().result_int();
    const auto location = parser->get().find(http::field::location);
    const bool redirect = IsRedirect(answer.status) && location != parser->get().end();
    if (redirect) answer.location = Text(location->value());
    const std::string encoding = AsciiLowerCase(Text(parser->get()[http::field::content_encoding]));
    const bool gzip = !redirect && (encoding == "gzip" || encoding == "x-gzip");
    if (!redirect && !gzip && !encoding.empty() && encoding != "identity") {
      conn->Close();
      co_return tl::unexpected(StepFailure{FetchStage::Read, "unsupported content encoding \"" + encoding + "\""});
    }

    BodySink sink(settings_.body_limit, gzip);
    auto failed = co_await ReadBody(*conn, *parser, sink, deadline, settings_.timeout);
    if (failed) {
      conn->Close();
      // The answer that counts never came when a redirect's body broke off.
      co_return tl::unexpected(StepFailure{redirect ? FetchStage::Request : FetchStage::Read, std::move(*failed)});
    }
    if (parser->keep_alive() && conn->buffer.size() == 0) {
      Park(key, std::move(conn));
    } else {
      conn->Close();
    }
    if (!redirect) answer.body = sink.Take();
    co_return answer;
  }
}

}  // namespace tz61::dns
