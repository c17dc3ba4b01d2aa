#include "service/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/ip/v6_only.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>
#include <boost/asio/write.hpp>
#include <boost/beast/core/buffers_suffix.hpp>
#include <boost/beast/core/string.hpp>
#include <boost/beast/http/empty_body.hpp>
#include <boost/beast/http/error.hpp>
#include <boost/beast/http/parser.hpp>
#include <boost/beast/http/string_body.hpp>
#include <boost/beast/http/write.hpp>

#include <algorithm>
#include <array>
#include <atomic>
#include <cctype>
#include <condition_variable>
#include <exception>
#include <mutex>
#include <optional>
#include <string_view>
#include <thread>
#include <vector>

#include "http_wire/message_reader.hpp"
#include "service/http/beast_text.hpp"
#include "service/http/listen_address.hpp"
#include "service/http/request_framing.hpp"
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

// After an answer to an unreadable request the server stops sending and
// reads what the client still sends, for at most this long and this much,
// so that the client gets the answer rather than a reset.
constexpr auto kLingerTime = std::chrono::seconds(1);
constexpr size_t kLingerBytes = 256 * 1024;
// The first read of a request's bytes.
constexpr size_t kReadChunk = 4096;
// Answers served on one connection before the others of its thread get a turn.
constexpr size_t kAnswersAtOnce = 16;
constexpr std::string_view kContinue = "HTTP/1.1 100 Continue\r\n\r\n";
// Pauses after accept errors that a later accept may not have (out of file
// descriptors, out of memory), doubling up to the largest.
constexpr std::chrono::milliseconds kAcceptBackoffFirst(5);
constexpr std::chrono::milliseconds kAcceptBackoffMax(1000);

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

// The start line and the header fields of a response, as Beast's serializer
// writes them: "HTTP/1.x", the code and the reason, then each field in order.
void AppendHead(std::string& out, const http::response_header<>& head) {
  out += "HTTP/1.";
  out += static_cast<char>('0' + head.version() % 10);
  out += ' ';
  const unsigned code = head.result_int();
  out += static_cast<char>('0' + code / 100 % 10);
  out += static_cast<char>('0' + code / 10 % 10);
  out += static_cast<char>('0' + code % 10);
  out += ' ';
  out += Std(head.reason());
  out += "\r\n";
  for (const auto& field : head) {
    out += Std(field.name_string());
    out += ": ";
    out += Std(field.value());
    out += "\r\n";
  }
  out += "\r\n";
}

// Runs `attempt`, a non-blocking operation that keeps its own progress, at
// once, and again whenever the socket is ready for it, until it ends with
// anything but would_block: a request or an answer that fits the socket's
// buffers goes through without a round of the event loop.
template <class Attempt>
awaitable<beast::error_code> NowOrWhenReady(tcp::socket& socket, tcp::socket::wait_type wait, Attempt attempt) {
  for (;;) {
    beast::error_code ec;
    attempt(ec);
    if (ec != asio::error::would_block && ec != asio::error::try_again) co_return ec;
    co_await socket.async_wait(wait, asio::redirect_error(use_awaitable, ec));
    if (ec) co_return ec;
  }
}

// Writes both buffers whole.
awaitable<beast::error_code> WriteAll(tcp::socket& socket, const std::array<asio::const_buffer, 2>& parts) {
  beast::buffers_suffix<std::array<asio::const_buffer, 2>> rest(parts);
  co_return co_await NowOrWhenReady(socket, tcp::socket::wait_write,
                                    [&](auto& ec) { rest.consume(asio::write(socket, rest, ec)); });
}

using SteadyClock = std::chrono::steady_clock;

// One accepted connection. It lives on one worker and is touched only on that
// worker's thread. Its deadline is the one time-out in force (the read, idle
// or write time-out, whichever the conversation is in); the worker's sweep
// closes it once the deadline has passed.
struct Connection {
  explicit Connection(tcp::socket s) : socket(std::move(s)) {}
  tcp::socket socket;
  SteadyClock::time_point deadline = SteadyClock::time_point::max();
  bool idle = true;  // waiting for the first bytes of a request
  bool closed = false;

  void Close() {
    if (closed) return;
    closed = true;
    beast::error_code ignored;
    socket.shutdown(tcp::socket::shutdown_both, ignored);
    socket.close(ignored);
  }
};

// One I/O thread with an event loop of its own. A connection stays on the
// worker that accepted it for its whole life, so no request is handed between
// threads and nothing of a connection needs a lock.
struct Worker {
  Worker() : ioc(1), sweep(ioc), work(asio::make_work_guard(ioc)) {}
  asio::io_context ioc;
  asio::steady_timer sweep;  // armed while the worker has connections
  bool sweeping = false;
  std::vector<Connection*> connections;
  std::optional<asio::executor_work_guard<asio::io_context::executor_type>> work;  // until serving ends
};

// The server's life under one lock, in named transitions: Begin (Serve is
// entered), Listen (the listener is open), ListenerClosed (the accept loop has
// ended), End (Serve returns); Stop or Break at any point; Admit and Leave for
// each connection. Serving is over, and the workers may be let go, once the
// listener has closed and the last connection has left: the transition that
// gets there says so, once.
class ServerLife {
 public:
  enum class Start { kServe, kStopped, kStartedBefore };
  Start Begin() {
    std::lock_guard lock(mutex_);
    if (stopping_) return Start::kStopped;
    if (serving_ || ended_) return Start::kStartedBefore;
    serving_ = true;
    return Start::kServe;
  }
  // False when a stop came first: the listener is then closed unused.
  bool Listen(uint16_t port) {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    listening_ = true;
    port_ = port;
    changed_.notify_all();
    return true;
  }
  // True when serving is over with it.
  bool ListenerClosed() {
    std::lock_guard lock(mutex_);
    listening_ = false;
    port_ = 0;
    changed_.notify_all();
    return OverLocked();
  }
  // The listener's error, when it broke.
  std::optional<std::string> End() {
    std::lock_guard lock(mutex_);
    serving_ = false;
    ended_ = true;
    listening_ = false;
    port_ = 0;
    changed_.notify_all();
    return error_;
  }
  // True the first time, with `listening` telling whether the listener is open.
  bool Stop(bool& listening) {
    std::lock_guard lock(mutex_);
    listening = listening_;
    if (stopping_) return false;
    stopping_ = true;
    return true;
  }
  // A stop for a broken listener, with its error.
  void Break(std::string error) {
    std::lock_guard lock(mutex_);
    error_ = std::move(error);
    stopping_ = true;
  }
  // Read without the lock by the I/O threads.
  bool stopping() const { return stopping_; }
  // A new connection; false once stopping.
  bool Admit() {
    std::lock_guard lock(mutex_);
    if (stopping_) return false;
    ++connections_;
    return true;
  }
  // True when serving is over with it.
  bool Leave() {
    std::lock_guard lock(mutex_);
    --connections_;
    changed_.notify_all();
    return OverLocked();
  }
  // Until the listener is closed and no connection is left; false when the
  // deadline came first.
  bool WaitDrained(SteadyClock::time_point deadline) {
    std::unique_lock lock(mutex_);
    return changed_.wait_until(lock, deadline, [&] { return connections_ == 0 && !listening_; });
  }
  // The port once listening; 0 when serving ended or was stopped before it
  // listened, or when `wait` passed first.
  uint16_t WaitPort(std::chrono::nanoseconds wait) {
    std::unique_lock lock(mutex_);
    changed_.wait_for(lock, wait, [&] { return listening_ || ended_ || (stopping_ && !serving_); });
    return port_;
  }
  void WaitOutOfServe() {
    std::unique_lock lock(mutex_);
    changed_.wait(lock, [&] { return !serving_; });
  }

 private:
  bool OverLocked() {
    if (listening_ || connections_ != 0 || over_) return false;
    over_ = true;
    return true;
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::atomic<bool> stopping_{false};
  bool serving_ = false;  // inside Serve
  bool ended_ = false;    // Serve has returned
  bool listening_ = false;
  bool over_ = false;  // the workers were let go
  uint16_t port_ = 0;
  size_t connections_ = 0;
  std::optional<std::string> error_;
};

class Server final : public HttpServer {
 public:
  Server(std::string bind_address, Router router, ServerSettings settings)
      : bind_address_(std::move(bind_address)),
        router_(std::move(router)),
        settings_(settings),
        budget_(ReadBudget{.header_bytes = settings.max_header_bytes}) {
    for (int i = 0; i < settings_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
    acceptor_.emplace(workers_[0]->ioc);
    // The sweep's period: a tenth of the shortest time-out, within 1-100 ms.
    const auto shortest = std::min({settings_.read_timeout, settings_.write_timeout, settings_.idle_timeout,
                                    std::chrono::nanoseconds(kLingerTime)});
    sweep_period_ = std::clamp<std::chrono::nanoseconds>(shortest / 10, std::chrono::milliseconds(1),
                                                         std::chrono::milliseconds(100));
  }

  ~Server() override {
    Shutdown(std::chrono::nanoseconds(0));
    life_.WaitOutOfServe();
  }

  Result<void> Serve() override {
    switch (life_.Begin()) {
      case ServerLife::Start::kStopped:
        return {};
      case ServerLife::Start::kStartedBefore:
        return Fail("listen tcp " + bind_address_ + ": the server was started before");
      case ServerLife::Start::kServe:
        break;
    }
    Result<void> result = OpenListener(workers_[0]->ioc, *acceptor_, bind_address_);
    if (result && life_.Listen(acceptor_->local_endpoint().port())) {
      asio::co_spawn(workers_[0]->ioc, Accept(), asio::detached);
      RunThreads();
    } else if (result) {
      beast::error_code ignored;
      acceptor_->close(ignored);
    }
    if (const auto error = life_.End(); error && result) result = Fail(*error);
    return result;
  }

  void Shutdown(std::chrono::nanoseconds grace) override {
    const auto deadline = SteadyClock::now() + grace;
    bool listening = false;
    if (life_.Stop(listening)) {
      if (listening) {
        asio::post(workers_[0]->ioc, [this] {
          beast::error_code ignored;
          acceptor_->close(ignored);
        });
      }
      for (auto& worker : workers_) {
        asio::post(worker->ioc, [w = worker.get()] {
          for (Connection* c : w->connections) {
            if (c->idle) c->Close();
          }
        });
      }
    }
    if (!life_.WaitDrained(deadline)) CloseAll();
  }

  uint16_t Port(std::chrono::nanoseconds wait) override { return life_.WaitPort(wait); }

 private:
  // Runs every worker on a thread of its own, worker 0 on this one, until the
  // acceptor and every connection have ended.
  void RunThreads() {
    std::vector<std::thread> helpers;
    for (size_t i = 1; i < workers_.size(); ++i) helpers.emplace_back([w = workers_[i].get()] { RunIo(*w); });
    RunIo(*workers_[0]);
    for (auto& helper : helpers) helper.join();
  }

  static void RunIo(Worker& worker) {
    for (;;) {
      try {
        worker.ioc.run();
        return;
      } catch (const std::exception&) {
        // A handler let an exception out; the others go on.
      }
    }
  }

  // Serving is over once the acceptor and the last connection have ended:
  // the workers may then run out of work and return.
  void Finish() {
    for (auto& worker : workers_) {
      asio::post(worker->ioc, [w = worker.get()] {
        w->sweep.cancel();
        w->work.reset();
      });
    }
  }

  void CloseAll() {
    for (auto& worker : workers_) {
      asio::post(worker->ioc, [w = worker.get()] {
        for (Connection* c : w->connections) c->Close();
      });
    }
  }

  // Closes the worker's connections whose deadline has passed; runs every
  // sweep period while it has any.
  void ArmSweep(Worker& w) {
    if (w.sweeping) return;
    w.sweeping = true;
    w.sweep.expires_after(sweep_period_);
    w.sweep.async_wait([this, &w](const beast::error_code& ec) {
      w.sweeping = false;
      if (!ec) {
        const auto now = SteadyClock::now();
        for (Connection* c : w.connections) {
          if (c->deadline <= now) c->Close();
        }
      }
      if (!w.connections.empty()) ArmSweep(w);
    });
  }

  awaitable<void> Accept() {
    auto backoff = kAcceptBackoffFirst;
    size_t next = 0;
    for (;;) {
      Worker& worker = *workers_[next];
      beast::error_code ec;
      tcp::socket socket = co_await acceptor_->async_accept(worker.ioc, asio::redirect_error(use_awaitable, ec));
      if (life_.stopping()) break;
      if (ec == asio::error::operation_aborted) break;
      if (ec && IsTemporaryAcceptError(ec)) {
        asio::steady_timer timer(workers_[0]->ioc, backoff);
        co_await timer.async_wait(asio::redirect_error(use_awaitable, ec));
        backoff = std::min(backoff * 2, kAcceptBackoffMax);
        continue;
      }
      if (ec) {
        // The listener is broken: end serving with its error, at once.
        life_.Break("accept tcp " + bind_address_ + ": " + ec.message());
        CloseAll();
        break;
      }
      backoff = kAcceptBackoffFirst;
      next = (next + 1) % workers_.size();
      socket.set_option(tcp::no_delay(true), ec);
      auto connection = std::make_shared<Connection>(std::move(socket));
      // The first request's read time-out runs from the accept.
      connection->deadline = SteadyClock::now() + settings_.read_timeout;
      if (!life_.Admit()) {
        connection->Close();
        break;
      }
      asio::co_spawn(worker.ioc, Session(connection, worker), asio::detached);
    }
    beast::error_code ignored;
    acceptor_->close(ignored);
    if (life_.ListenerClosed()) Finish();
  }

  awaitable<void> Session(std::shared_ptr<Connection> connection, Worker& worker) {
    worker.connections.push_back(connection.get());
    ArmSweep(worker);
    beast::error_code ec;
    connection->socket.non_blocking(true, ec);
    try {
      co_await Converse(*connection);
    } catch (const std::exception&) {
      // Out of memory or a library fault: this connection ends, the server goes on.
    }
    connection->Close();
    std::erase(worker.connections, connection.get());
    if (worker.connections.empty()) worker.sweep.cancel();
    if (life_.Leave()) Finish();
  }

  // Serves the requests of one connection until it closes, times out or the
  // server stops. The reader (the read buffer, of the budget's fixed size)
  // and the response head are kept from one request to the next.
  awaitable<void> Converse(Connection& c) {
    MessageReader reader(budget_);
    std::string head;
    for (size_t round = 0;; ++round) {
      c.idle = true;
      if (life_.stopping() || c.closed) co_return;
      if (!co_await AwaitRequest(c, reader, round == 0)) co_return;
      c.idle = false;
      std::optional<HttpRequest> request = co_await ReadRequest(c, reader);
      if (!request) co_return;
      const bool keep_alive = co_await Answer(c, *request, head);
      if (c.closed) co_return;
      if (!keep_alive) {
        co_await CloseInStages(c);
        co_return;
      }
      // A client that pipelines requests has them all in the buffer; after a
      // few answers in a row the other connections of the thread get a turn.
      if ((round + 1) % kAnswersAtOnce == 0) co_await asio::post(c.socket.get_executor(), use_awaitable);
    }
  }

  // Waits for a request's first bytes: under the read time-out for the
  // connection's first request (set at the accept), under the idle time-out
  // later. The read time-out covers the whole request, header and body,
  // counted from its start: the accept for the first request, the first bytes
  // for later ones. One empty line before the request line is dropped, and
  // leaves the connection idle. False when the connection ended first.
  awaitable<bool> AwaitRequest(Connection& c, MessageReader& reader, bool first) {
    RequestStart start;
    bool ready = start.Ready(reader);  // the request's bytes have begun to arrive
    if (!first) c.deadline = SteadyClock::now() + (ready ? settings_.read_timeout : settings_.idle_timeout);
    while (!ready) {
      // A read, not a wait for readiness: Asio tries it at once and, when
      // nothing is there yet, waits on the socket's standing registration,
      // where a wait would renew the registration (one more system call at
      // every request of a kept-alive connection).
      beast::error_code ec;
      reader.Commit(
          co_await c.socket.async_read_some(reader.Room(kReadChunk), asio::redirect_error(use_awaitable, ec)));
      if (ec) co_return false;
      ready = start.Ready(reader);
      if (ready && !first) c.deadline = SteadyClock::now() + settings_.read_timeout;
    }
    co_return true;
  }

  // Reads the rest of a request whose first bytes are in `reader`; its body
  // is dropped as it arrives. Nothing when the connection is done: an
  // unreadable request was answered and the connection closed, or it ended.
  awaitable<std::optional<HttpRequest>> ReadRequest(Connection& c, MessageReader& reader) {
    const auto read_deadline = c.deadline;
    http::request_parser<DroppedBody> parser;
    parser.body_limit(settings_.max_body_bytes);
    reader.NewMessage();
    // The attempt is kept in the coroutine's frame, after this call has
    // returned: it holds `header_only` by value.
    const auto read = [&](bool header_only) {
      return NowOrWhenReady(c.socket, tcp::socket::wait_read, [&c, &reader, &parser, header_only](auto& error) {
        error = ReadFrom(c.socket, reader, parser, header_only, kReadChunk);
      });
    };
    beast::error_code ec = co_await read(true);
    std::optional<http::status> refusal = ec ? AnswerFor(ec) : FramingFault(parser.get());
    if (!ec && !refusal && !parser.is_done()) {
      if (parser.get().version() >= 11 &&
          EqualsIgnoringAsciiCase(Std(parser.get()[http::field::expect]), "100-continue")) {
        // The interim answer is part of reading the request: it does not
        // restart the read time-out.
        c.deadline = std::min(read_deadline, SteadyClock::now() + settings_.write_timeout);
        ec = co_await WriteAll(c.socket, {asio::buffer(kContinue), asio::const_buffer()});
        if (ec) co_return std::nullopt;
        c.deadline = read_deadline;
      }
      ec = co_await read(false);
      if (ec) refusal = AnswerFor(ec);
    }
    if (refusal && !c.closed) co_await Refuse(c, *refusal);
    if (ec || refusal) co_return std::nullopt;
    co_return HttpRequest(std::move(parser.release().base()));
  }

  // Routes the request and writes the answer; true when the connection is
  // kept for the next request.
  awaitable<bool> Answer(Connection& c, const HttpRequest& request, std::string& head) {
    HttpResponse response = router_.Route(request);
    const bool keep_alive = request.keep_alive() && !life_.stopping() && response.result() != http::status::bad_request;
    response.keep_alive(keep_alive);
    c.deadline = SteadyClock::now() + settings_.write_timeout;
    const bool head_only = request.method() == http::verb::head;
    beast::error_code ec;
    if (response.chunked()) {
      // Not what the service's handlers answer; Beast writes it.
      if (head_only) {
        http::response<http::empty_body> bare(std::move(response.base()));
        co_await http::async_write(c.socket, bare, asio::redirect_error(use_awaitable, ec));
      } else {
        co_await http::async_write(c.socket, response, asio::redirect_error(use_awaitable, ec));
      }
    } else {
      if (!response.has_content_length()) response.prepare_payload();
      head.clear();
      AppendHead(head, response.base());
      const std::string& body = response.body();
      ec = co_await WriteAll(c.socket, {asio::buffer(head), asio::buffer(head_only ? std::string_view() : body)});
    }
    co_return keep_alive && !ec;
  }

  // Answers an unreadable request, then closes in stages.
  awaitable<void> Refuse(Connection& c, http::status status) {
    HttpResponse response = PlainError(status, 11);
    response.keep_alive(false);
    std::string head;
    AppendHead(head, response.base());
    c.deadline = SteadyClock::now() + settings_.write_timeout;
    const beast::error_code ec = co_await WriteAll(c.socket, {asio::buffer(head), asio::buffer(response.body())});
    if (!ec) co_await CloseInStages(c);
  }

  // Ends a connection after its last answer: stops sending, then reads and
  // drops what the client still sends, for at most a moment and a bounded
  // amount, until the client closes too. Closing at once with unread bytes
  // would make the kernel send a reset, and the client could lose the answer.
  awaitable<void> CloseInStages(Connection& c) {
    beast::error_code ec;
    c.socket.shutdown(tcp::socket::shutdown_send, ec);
    if (ec) co_return;
    c.deadline = SteadyClock::now() + std::min<std::chrono::nanoseconds>(kLingerTime, settings_.read_timeout);
    std::array<char, kReadChunk> scratch;
    for (size_t drained = 0; drained < kLingerBytes;) {
      drained += co_await c.socket.async_read_some(asio::buffer(scratch), asio::redirect_error(use_awaitable, ec));
      if (ec) break;
    }
  }

  const std::string bind_address_;
  const Router router_;
  const ServerSettings settings_;
  const ReadBudget budget_;
  std::chrono::nanoseconds sweep_period_{};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<tcp::acceptor> acceptor_;  // on worker 0
  ServerLife life_;
};

}  // namespace

std::unique_ptr<HttpServer> MakeHttpServer(std::string bind_address, Router router, ServerSettings settings) {
  settings.threads = std::max(settings.threads, 1);
  return std::make_unique<Server>(std::move(bind_address), std::move(router), settings);
}

}  // namespace tz61
