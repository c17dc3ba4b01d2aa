#include "service/http/server.hpp"

// g++ 12 sees Asio's scheduler count work through a thread pointer that may be
// null, once its reactor is inlined here; Asio checks the pointer before.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/strand.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/beast/core/flat_buffer.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/core/tcp_stream.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/read.hpp>
#include <boost/beast/http/write.hpp>
#pragma GCC diagnostic pop

#include <algorithm>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <thread>
#include <unordered_set>
#include <vector>

#include "service/http/listen_address.hpp"
#include "service/http/router.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
namespace http = beast::http;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Beast of this version speaks Boost's string_view.
std::string_view Std(beast::string_view s) { return {s.data(), s.size()}; }

// After an answer to an unreadable request the server stops sending and
// reads what the client still sends, for at most this long and this much,
// so that the client gets the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;
// The first read of a request's bytes.
constexpr size_t kReadChunk = 4096;
// Pauses after accept errors that a later accept may not have (out of file
// descriptors, out of memory), doubling up to the largest.
constexpr std::chrono::milliseconds kAcceptBackoffFirst(5);
constexpr std::chrono::milliseconds kAcceptBackoffMax(1000);

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

// An error that deserves an answer before the connection is closed; the rest
// (end of stream, time-out, reset) close it silently.
std::optional<http::status> AnswerFor(const beast::error_code& ec) {
  if (ec == http::error::header_limit) return http::status::request_header_fields_too_large;
  if (ec == http::error::body_limit) return http::status::payload_too_large;
  if (ec.category() != beast::error_code(http::error::bad_method).category()) return std::nullopt;
  if (ec == http::error::end_of_stream || ec == http::error::partial_message || ec == http::error::need_more ||
      ec == http::error::need_buffer || ec == http::error::end_of_chunk || ec == http::error::buffer_overflow ||
      ec == http::error::stale_parser || ec == http::error::short_read) {
    return std::nullopt;
  }
  return http::status::bad_request;  // a malformed request line, header or chunk
}

// One accepted connection; its fields are touched only on its strand.
struct Connection {
  explicit Connection(tcp::socket socket) : stream(std::move(socket)) {}
  beast::tcp_stream stream;
  bool idle = true;  // waiting for the first bytes of a request

  void Close() {
    beast::error_code ignored;
    stream.socket().shutdown(tcp::socket::shutdown_both, ignored);
    stream.close();
  }
};

class Server final : public HttpServer {
 public:
  Server(std::string bind_address, Router router, ServerSettings settings)
      : bind_address_(std::move(bind_address)),
        router_(std::move(router)),
        settings_(settings),
        acceptor_strand_(asio::make_strand(ioc_)),
        acceptor_(acceptor_strand_) {}

  ~Server() override {
    Shutdown(std::chrono::nanoseconds(0));
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !serving_; });
  }

  Result<void> Serve() override {
    {
      std::lock_guard lock(mutex_);
      if (stopping_) return {};
      if (serving_ || ended_) return Fail("listen tcp " + bind_address_ + ": the server was started before");
      serving_ = true;
    }
    Result<void> result = OpenListener(ioc_, acceptor_, bind_address_);
    if (result) {
      std::unique_lock lock(mutex_);
      if (stopping_) {
        beast::error_code ignored;
        acceptor_.close(ignored);
      } else {
        listening_ = true;
        port_ = acceptor_.local_endpoint().port();
        changed_.notify_all();
        lock.unlock();
        asio::co_spawn(acceptor_strand_, Accept(), asio::detached);
        RunThreads();
        lock.lock();
        listening_ = false;
        port_ = 0;
        if (accept_error_) result = Fail(*accept_error_);
      }
    }
    std::lock_guard lock(mutex_);
    serving_ = false;
    ended_ = true;
    changed_.notify_all();
    return result;
  }

  void Shutdown(std::chrono::nanoseconds grace) override {
    const auto deadline = std::chrono::steady_clock::now() + grace;
    std::unique_lock lock(mutex_);
    if (!stopping_) {
      stopping_ = true;
      if (listening_) {
        asio::post(acceptor_strand_, [this] {
          beast::error_code ignored;
          acceptor_.close(ignored);
        });
      }
      for (const auto& connection : connections_) {
        asio::post(connection->stream.get_executor(), [connection] {
          if (connection->idle) connection->Close();
        });
      }
    }
    if (!changed_.wait_until(lock, deadline, [&] { return connections_.empty() && !listening_; })) {
      CloseAllLocked();
    }
  }

  uint16_t Port(std::chrono::nanoseconds wait) override {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return listening_ || ended_ || (stopping_ && !serving_); });
    return port_;
  }

 private:
  // Runs the I/O on the configured number of threads, this one included,
  // until the acceptor and every connection have ended.
  void RunThreads() {
    std::vector<std::thread> helpers;
    for (int i = 1; i < settings_.threads; ++i) helpers.emplace_back([this] { RunIo(); });
    RunIo();
    for (auto& helper : helpers) helper.join();
  }

  void RunIo() {
    for (;;) {
      try {
        ioc_.run();
        return;
      } catch (const std::exception&) {
        // A handler let an exception out; the others go on.
      }
    }
  }

  void CloseAllLocked() {
    for (const auto& connection : connections_) {
      asio::post(connection->stream.get_executor(), [connection] { connection->Close(); });
    }
  }

  awaitable<void> Accept() {
    auto backoff = kAcceptBackoffFirst;
    for (;;) {
      tcp::socket socket(asio::make_strand(ioc_));
      beast::error_code ec;
      co_await acceptor_.async_accept(socket, asio::redirect_error(use_awaitable, ec));
      if (stopping_) break;
      if (ec == asio::error::operation_aborted) break;
      if (ec && IsTemporaryAcceptError(ec)) {
        asio::steady_timer timer(acceptor_strand_, backoff);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      if (ec) {
        // The listener is broken: end serving with its error, at once.
        std::lock_guard lock(mutex_);
        accept_error_ = "accept tcp " + bind_address_ + ": " + ec.message();
        stopping_ = true;
        CloseAllLocked();
        break;
      }
      backoff = kAcceptBackoffFirst;
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket));
      {
        std::lock_guard lock(mutex_);
        if (stopping_) {
          connection->Close();
          break;
        }
        connections_.insert(connection);
      }
      asio::co_spawn(connection->stream.get_executor(), Session(connection), asio::detached);
    }
    beast::error_code ignored;
    acceptor_.close(ignored);
    std::lock_guard lock(mutex_);
    listening_ = false;
    changed_.notify_all();
  }

  awaitable<void> Session(std::shared_ptr<Connection> connection) {
    try {
      co_await Converse(*connection);
    } catch (const std::exception&) {
      // Out of memory or a library fault: this connection ends, the server goes on.
    }
    connection->Close();
    std::lock_guard lock(mutex_);
    connections_.erase(connection);
    changed_.notify_all();
  }

  // Serves the requests of one connection until it closes, times out or the
  // server stops.
  awaitable<void> Converse(Connection& c) {
    beast::flat_buffer buffer;
    beast::error_code ec;
    for (bool first = true;; first = false) {
      // The wait for a request's first bytes: under the read time-out for the
      // connection's first request, under the idle time-out later. The read
      // time-out covers the whole request, header and body, counted from its
      // start: the accept for the first request, the first bytes for later
      // ones.
      c.idle = true;
      if (stopping_) co_return;
      auto read_deadline = std::chrono::steady_clock::now() + settings_.read_timeout;
      if (first) c.stream.expires_at(read_deadline);
      if (buffer.size() == 0) {
        if (!first) c.stream.expires_after(settings_.idle_timeout);
        const size_t n =
            co_await c.stream.async_read_some(buffer.prepare(kReadChunk), asio::redirect_error(use_awaitable, ec));
        if (ec) co_return;
        buffer.commit(n);
      }
      c.idle = false;
      if (!first) {
        read_deadline = std::chrono::steady_clock::now() + settings_.read_timeout;
        c.stream.expires_at(read_deadline);
      }

      http::request_parser<http::string_body> parser;
      parser.header_limit(static_cast<std::uint32_t>(std::min<size_t>(settings_.max_header_bytes, UINT32_MAX)));
      parser.body_limit(settings_.max_body_bytes);
      co_await http::async_read_header(c.stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      if (!ec && !parser.is_done()) {
        if (parser.get().version() >= 11 &&
            EqualsIgnoringAsciiCase(Std(parser.get()[http::field::expect]), "100-continue")) {
          // The interim answer is part of reading the request: it does not
          // restart the read time-out.
          http::response<http::empty_body> proceed(http::status::continue_, 11);
          c.stream.expires_at(std::min(read_deadline, std::chrono::steady_clock::now() + settings_.write_timeout));
          co_await http::async_write(c.stream, proceed, asio::redirect_error(use_awaitable, ec));
          if (ec) co_return;
          c.stream.expires_at(read_deadline);
        }
        co_await http::async_read(c.stream, buffer, parser, asio::redirect_error(use_awaitable, ec));
      }
      if (ec) {
        if (const auto status = AnswerFor(ec)) co_await RefuseAndLinger(c, *status);
        co_return;
      }

      HttpRequest request = parser.release();
      HttpResponse response = router_.Route(request);
      const bool keep_alive = request.keep_alive() && !stopping_ && response.result() != http::status::bad_request;
      response.keep_alive(keep_alive);
      c.stream.expires_after(settings_.write_timeout);
      if (request.method() == http::verb::head) {
        http::response<http::empty_body> head(std::move(response.base()));
        co_await http::async_write(c.stream, head, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await http::async_write(c.stream, response, asio::redirect_error(use_awaitable, ec));
      }
      if (ec || !keep_alive) co_return;
    }
  }

  // Answers an unreadable request, stops sending and reads what the client
  // still sends for a moment before the connection is closed.
  awaitable<void> RefuseAndLinger(Connection& c, http::status status) {
    HttpResponse response = PlainError(status, 11);
    response.keep_alive(false);
    beast::error_code ec;
    c.stream.expires_after(settings_.write_timeout);
    co_await http::async_write(c.stream, response, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return;
    c.stream.socket().shutdown(tcp::socket::shutdown_send, ec);
    c.stream.expires_after(std::min<std::chrono::steady_clock::duration>(kLingerTime, settings_.read_timeout));
    std::vector<char> scratch(kReadChunk);
    for (size_t drained = 0; drained < kLingerBytes;) {
      drained += co_await c.stream.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }

  const std::string bind_address_;
  const Router router_;
  const ServerSettings settings_;
  asio::io_context ioc_;
  asio::strand<asio::io_context::executor_type> acceptor_strand_;
  tcp::acceptor acceptor_;
  std::atomic<bool> stopping_{false};

  std::mutex mutex_;
  std::condition_variable changed_;  // serving_, listening_, connections_
  bool serving_ = false;             // inside Serve
  bool ended_ = false;               // Serve has returned
  bool listening_ = false;
  uint16_t port_ = 0;
  std::optional<std::string> accept_error_;
  std::unordered_set<std::shared_ptr<Connection>> connections_;
};

}  // namespace

std::unique_ptr<HttpServer> MakeHttpServer(std::string bind_address, Router router, ServerSettings settings) {
  settings.threads = std::max(settings.threads, 1);
  return std::make_unique<Server>(std::move(bind_address), std::move(router), settings);
}

}  // namespace tz61
