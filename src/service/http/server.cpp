#include "service/http/server.hpp"

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/detached.hpp>
#include <boost/asio/executor_work_guard.hpp>
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/redirect_error.hpp>
#include <boost/asio/steady_timer.hpp>
#include <boost/asio/use_awaitable.hpp>

#include <algorithm>
#include <cerrno>
#include <exception>
#include <optional>
#include <thread>
#include <vector>

#include "http_wire/message_reader.hpp"
#include "service/http/connection.hpp"
#include "service/http/listen_address.hpp"
#include "service/http/router.hpp"
#include "service/http/server_life.hpp"

namespace tz61 {
namespace {

namespace asio = boost::asio;
namespace beast = boost::beast;
using tcp = asio::ip::tcp;
using asio::awaitable;
using asio::use_awaitable;

// Pauses after accept errors that a later accept may not have (out of file
// descriptors, out of memory), doubling up to the largest.
constexpr std::chrono::milliseconds kAcceptBackoffFirst(5);
constexpr std::chrono::milliseconds kAcceptBackoffMax(1000);

bool IsTemporaryAcceptError(const beast::error_code& ec) {
  return ec == asio::error::no_descriptors || ec == asio::error::no_buffer_space || ec == asio::error::no_memory ||
         ec == asio::error::connection_aborted || ec == asio::error::try_again || ec == asio::error::interrupted ||
         ec.value() == ENFILE;
}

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

class Server final : public HttpServer {
 public:
  Server(std::string bind_address, Router router, ServerSettings settings)
      : bind_address_(std::move(bind_address)),
        router_(std::move(router)),
        settings_(settings),
        budget_(ReadBudget{.header_bytes = settings.max_header_bytes}),
        context_{
            .router = router_, .settings = settings_, .clock = *settings_.clock, .budget = budget_, .life = life_} {
    for (int i = 0; i < settings_.threads; ++i) workers_.push_back(std::make_unique<Worker>());
    acceptor_.emplace(workers_[0]->ioc);
    // The sweep's period: a tenth of the shortest time-out, within 1-100 ms.
    const auto shortest =
        std::min({settings_.read_timeout, settings_.write_timeout, settings_.idle_timeout, kLingerTime});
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
    const MonoTime deadline = context_.clock.Mono() + grace;
    if (life_.Stop()) {
      asio::post(workers_[0]->ioc, [this] {
        beast::error_code ignored;
        acceptor_->close(ignored);
      });
      for (auto& worker : workers_) {
        asio::post(worker->ioc, [w = worker.get()] {
          for (Connection* c : w->connections) {
            if (c->idle()) c->Close();
          }
        });
      }
    }
    if (!life_.WaitDrained(context_.clock, deadline)) CloseAll();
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

  // Closes the worker's connections whose deadline has passed on the clock;
  // runs every sweep period of real time while it has any.
  void ArmSweep(Worker& w) {
    if (w.sweeping) return;
    w.sweeping = true;
    w.sweep.expires_after(sweep_period_);
    w.sweep.async_wait([this, &w](const beast::error_code& ec) {
      w.sweeping = false;
      if (!ec) {
        const MonoTime now = context_.clock.Mono();
        for (Connection* c : w.connections) {
          if (c->deadline() <= now) c->Close();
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
      if (!Admit(std::move(socket), worker)) break;
    }
    beast::error_code ignored;
    acceptor_->close(ignored);
    if (life_.ListenerClosed()) Finish();
  }

  // Starts the conversation of an accepted connection on `worker`; false
  // once a stop has come, the connection then closed.
  bool Admit(tcp::socket socket, Worker& worker) {
    beast::error_code ignored;
    socket.set_option(tcp::no_delay(true), ignored);
    // The first request's read time-out runs from the accept.
    auto connection =
        std::make_shared<Connection>(std::move(socket), context_, context_.clock.Mono() + settings_.read_timeout);
    if (!life_.Admit()) {
      connection->Close();
      return false;
    }
    asio::co_spawn(worker.ioc, Session(connection, worker), asio::detached);
    return true;
  }

  // A connection's life on its worker: under the worker's sweep while it
  // converses.
  awaitable<void> Session(std::shared_ptr<Connection> connection, Worker& worker) {
    worker.connections.push_back(connection.get());
    ArmSweep(worker);
    try {
      co_await connection->Converse();
    } catch (const std::exception&) {
      // Out of memory or a library fault: this connection ends, the server goes on.
    }
    connection->Close();
    std::erase(worker.connections, connection.get());
    if (worker.connections.empty()) worker.sweep.cancel();
    if (life_.Leave()) Finish();
  }

  const std::string bind_address_;
  const Router router_;
  const ServerSettings settings_;
  const ReadBudget budget_;
  ServerLife life_;
  const ConnectionContext context_;
  std::chrono::nanoseconds sweep_period_{};
  std::vector<std::unique_ptr<Worker>> workers_;
  std::optional<tcp::acceptor> acceptor_;  // on worker 0
};

}  // namespace

std::unique_ptr<HttpServer> MakeHttpServer(std::string bind_address, Router router, ServerSettings settings) {
  settings.threads = std::max(settings.threads, 1);
  if (settings.clock == nullptr) settings.clock = &RealClock();
  return std::make_unique<Server>(std::move(bind_address), std::move(router), settings);
}

}  // namespace tz61
