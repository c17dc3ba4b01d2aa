#include "dns/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <memory>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/ip/udp.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/util/host_port.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

namespace asio = boost::asio;
using udp = asio::ip::udp;
using Clock = std::chrono::steady_clock;

// A non-blocking socket reports "try again" as EAGAIN alone.
static_assert(EWOULDBLOCK == EAGAIN);

// Datagrams read per turn of the event loop: a flooded socket gives way to
// the other exchanges after this many.
constexpr int kReadsPerTurn = 16;

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::string ErrnoText(int err) {
  const char* text = ::strerrordesc_np(err);
  return LowerFirstLetter(text != nullptr ? text : "errno " + std::to_string(err));
}

// "1.2.3.4:53" or "[fd61::1]:53", literal addresses only.
std::optional<Endpoint> ParseEndpoint(std::string_view addr) {
  const auto split = SplitHostPort(addr);
  if (!split) return std::nullopt;
  const auto port = ParsePort(split->port, PortUse::kDestination);
  if (!port) return std::nullopt;
  const std::string host(split->host);
  const bool v6 = split->bracketed;
  const uint16_t value = *port;

  Endpoint ep;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(value);
    if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    ep.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ep.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(value);
    if (::inet_pton(AF_INET, host.c_str(), &sa->sin_addr) != 1) return std::nullopt;
    ep.length = sizeof(sockaddr_in);
  }
  return ep;
}

std::string EndpointText(const sockaddr_storage& ss) {
  char buf[INET6_ADDRSTRLEN] = {};
  if (ss.ss_family == AF_INET6) {
    const auto* sa = reinterpret_cast<const sockaddr_in6*>(&ss);
    ::inet_ntop(AF_INET6, &sa->sin6_addr, buf, sizeof buf);
    return "[" + std::string(buf) + "]:" + std::to_string(ntohs(sa->sin6_port));
  }
  const auto* sa = reinterpret_cast<const sockaddr_in*>(&ss);
  ::inet_ntop(AF_INET, &sa->sin_addr, buf, sizeof buf);
  return std::string(buf) + ":" + std::to_string(ntohs(sa->sin_port));
}

// One exchange in flight. Its handlers hold it; it ends when the last one has
// run after Finish.
class UdpExchange : public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(asio::io_context& io, ExchangeDone done) : io_(io), socket_(io), timer_(io), done_(std::move(done)) {}

  void Start(std::span<const uint8_t> query, std::string_view addr, std::chrono::nanoseconds timeout) {
    timeout_ = timeout;
    const std::string dial = "dial udp " + std::string(addr) + ": ";
    if (query.size() < 2) return Finish(Error{"dns: query too short"}, false);
    id_ = static_cast<uint16_t>((query[0] << 8) | query[1]);

    const std::optional<Endpoint> remote = ParseEndpoint(addr);
    if (!remote) return Finish(Error{dial + "invalid literal address"}, false);
    // A UDP connect only fixes the peer and picks a route; it does not block,
    // so the set-up stays within the time-out by construction. The loop
    // opens the socket itself, so that it knows no copy of the descriptor
    // can outlive the close.
    boost::system::error_code ec;
    socket_.open(remote->storage.ss_family == AF_INET6 ? udp::v6() : udp::v4(), ec);
    if (ec) return Finish(Error{dial + "socket: " + LowerFirstLetter(ec.message())}, false);
    const int fd = socket_.native_handle();
    if (::connect(fd, reinterpret_cast<const sockaddr*>(&remote->storage), remote->length) != 0) {
      return Finish(Error{dial + "connect: " + ErrnoText(errno)}, false);
    }
    // The kernel stamps each datagram on arrival: an answer that waits while
    // the loop serves other probes is timed from when it came.
    const int on = 1;
    ::setsockopt(fd, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    remote_ = remote->storage;

    start_ = Clock::now();
    query_.assign(query.begin(), query.end());
    Send();
    starting_ = false;
  }

 private:
  void Send() {
    for (;;) {
      const ssize_t n = ::send(socket_.native_handle(), query_.data(), query_.size(), MSG_NOSIGNAL);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Finish(Error{"write" + Path() + ErrnoText(errno)});
      if (!waiting_to_send_) {
        waiting_to_send_ = true;
        timer_.expires_at(start_ + timeout_);
        timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
          if (!e && !self->finished_) self->Finish(Error{"write" + self->Path() + "i/o timeout"});
        });
      }
      socket_.async_wait(udp::socket::wait_write, [self = shared_from_this()](const boost::system::error_code& e) {
        if (self->finished_ || e == asio::error::operation_aborted) return;
        if (e) return self->Finish(Error{"write" + self->Path() + LowerFirstLetter(e.message())});
        self->Send();
      });
      return;
    }
    timer_.cancel();
    deadline_ = Clock::now() + timeout_;
    timer_.expires_at(deadline_);
    timer_.async_wait([self = shared_from_this()](const boost::system::error_code& e) {
      if (!e && !self->finished_) self->Expire();
    });
    WaitForAnswer();
  }

  void WaitForAnswer() {
    waiting_ = true;
    socket_.async_wait(udp::socket::wait_read, [self = shared_from_this()](const boost::system::error_code& e) {
      // A wait taken over by the deadline (Expire) may still complete.
      if (self->finished_ || !self->waiting_ || e == asio::error::operation_aborted) return;
      self->waiting_ = false;
      if (e) return self->Finish(Error{"read" + self->Path() + LowerFirstLetter(e.message())});
      self->Read();
    });
  }

  // The receive deadline has come. Datagrams that arrived before it may still
  // wait unread at the socket, because the loop was busy elsewhere: those are
  // read before the exchange gives up.
  void Expire() {
    expired_ = true;
    if (read_posted_) return;  // the posted turn reads them
    if (waiting_) {
      waiting_ = false;
      boost::system::error_code ignored;
      socket_.cancel(ignored);
    }
    Read();
  }

  // Reads the datagrams waiting on the socket, at most kReadsPerTurn, then
  // lets the loop run the other handlers before it reads on: a peer that
  // floods its socket costs its own exchange's time, not the others'. A
  // datagram that arrived before the deadline is judged even when it is
  // read after it (once the deadline has come, only one with the query's
  // id); the first that arrived later ends the exchange.
  void Read() {
    for (int turn = 0; turn < kReadsPerTurn; ++turn) {
      uint8_t buf[kUdpReceiveSize];
      alignas(cmsghdr) char control[CMSG_SPACE(sizeof(timespec))];
      iovec iov{buf, sizeof buf};
      msghdr msg{};
      msg.msg_iov = &iov;
      msg.msg_iovlen = 1;
      msg.msg_control = control;
      msg.msg_controllen = sizeof control;
      const ssize_t n = ::recvmsg(socket_.native_handle(), &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (expired_) return Finish(Error{"read" + Path() + "i/o timeout"});
          return WaitForAnswer();
        }
        return Finish(Error{"read" + Path() + ErrnoText(errno)});
      }
      const Clock::time_point arrived = ArrivedAt(msg);
      if (arrived >= deadline_) return Finish(Error{"read" + Path() + "i/o timeout"});
      // After the deadline the backlog is read for the answer alone: a
      // datagram with another id is dropped unparsed, so a flood's backlog
      // costs little more than its reads.
      if (expired_ && (n < 2 || ((buf[0] << 8) | buf[1]) != id_)) continue;
      arrived_ = arrived;
      if (static_cast<size_t>(n) < kHeaderSize) return Finish(Error{"dns: short read"});
      Message m = ParseMessage(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
      if (m.error) {
        Error error{*m.error};
        result_.message = std::move(m);
        return Finish(std::move(error));
      }
      if (EndsInTsig(m)) {
        result_.message = std::move(m);
        return Finish(Error{"dns: no secrets defined"});
      }
      if (m.header.id != id_) {
        arrived_.reset();  // the time spent on a dropped datagram is the exchange's own
        continue;
      }
      result_.message = std::move(m);
      return Finish(std::nullopt);
    }
    read_posted_ = true;
    asio::post(io_, [self = shared_from_this()] {
      self->read_posted_ = false;
      if (!self->finished_) self->Read();
    });
  }

  // When the datagram just read arrived at the socket, on the steady clock:
  // the kernel stamps it on the wall clock, so its age is read on that clock
  // and counted back from now (a step of the wall clock skews one datagram,
  // never the ones after). Now when there is no stamp or it lies ahead.
  static Clock::time_point ArrivedAt(msghdr& msg) {
    const Clock::time_point now = Clock::now();
    for (cmsghdr* c = CMSG_FIRSTHDR(&msg); c != nullptr; c = CMSG_NXTHDR(&msg, c)) {
      if (c->cmsg_level != SOL_SOCKET || c->cmsg_type != SCM_TIMESTAMPNS) continue;
      timespec stamp{};
      std::memcpy(&stamp, CMSG_DATA(c), sizeof stamp);
      timespec wall{};
      ::clock_gettime(CLOCK_REALTIME, &wall);
      const auto waited =
          std::chrono::seconds(wall.tv_sec - stamp.tv_sec) + std::chrono::nanoseconds(wall.tv_nsec - stamp.tv_nsec);
      return waited > std::chrono::nanoseconds::zero() ? now - waited : now;
    }
    return now;
  }

  // The round-trip time: from the send to the arrival of the datagram that
  // ended the exchange, else to now.
  std::chrono::nanoseconds Elapsed() const {
    const auto elapsed = std::chrono::duration_cast<std::chrono::nanoseconds>(Clock::now() - start_);
    if (!arrived_ || *arrived_ <= start_) return elapsed;
    return std::min(elapsed, std::chrono::duration_cast<std::chrono::nanoseconds>(*arrived_ - start_));
  }

  // " udp <local>-><remote>: " of the network errors; only a failing
  // exchange needs it, before its socket is closed.
  std::string Path() {
    sockaddr_storage local{};
    socklen_t local_len = sizeof local;
    ::getsockname(socket_.native_handle(), reinterpret_cast<sockaddr*>(&local), &local_len);
    return " udp " + EndpointText(local) + "->" + EndpointText(remote_) + ": ";
  }

  // Ends the exchange; `started` says whether the send was begun (the
  // round-trip time is zero before that). Within Start the caller hears of
  // it from a handler of its own, else at once.
  void Finish(std::optional<Error> error, bool started = true) {
    finished_ = true;
    if (started) result_.rtt = Elapsed();
    result_.error = std::move(error);
    boost::system::error_code ignored;
    socket_.close(ignored);
    timer_.cancel();
    if (starting_) {
      asio::post(io_, [self = shared_from_this()] { self->done_(std::move(self->result_)); });
    } else {
      done_(std::move(result_));
    }
  }

  asio::io_context& io_;
  udp::socket socket_;
  asio::steady_timer timer_;
  ExchangeDone done_;
  std::chrono::nanoseconds timeout_{0};
  uint16_t id_ = 0;
  std::vector<uint8_t> query_;
  sockaddr_storage remote_{};
  Clock::time_point start_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> arrived_;  // of the datagram that ended the exchange
  bool waiting_to_send_ = false;
  bool waiting_ = false;      // an async_wait for an answer is outstanding
  bool read_posted_ = false;  // a further turn of Read is posted
  bool expired_ = false;      // the receive deadline has come
  bool starting_ = true;      // inside Start
  bool finished_ = false;
  ExchangeResult result_;
};

}  // namespace

void AsyncExchange(asio::io_context& io, std::span<const uint8_t> query, std::string_view addr,
                   std::chrono::nanoseconds timeout, ExchangeDone done) {
  std::make_shared<UdpExchange>(io, std::move(done))->Start(query, addr, timeout);
}

ExchangeResult Exchange(std::span<const uint8_t> query, std::string_view addr, std::chrono::nanoseconds timeout) {
  asio::io_context io(1);
  std::optional<ExchangeResult> out;
  AsyncExchange(io, query, addr, timeout, [&out](ExchangeResult r) { out = std::move(r); });
  io.run();
  return std::move(*out);
}
uint16_t NewQueryId() {
  // The secure source's bytes, fetched 256 at a time per thread: a round of
  // many probes makes one system call where it made one per probe.
  thread_local std::array<uint8_t, 256> bytes;
  thread_local size_t used = bytes.size();
  if (used + 2 > bytes.size()) {
    size_t got = 0;
    while (got < bytes.size()) {
      const ssize_t n = ::getrandom(bytes.data() + got, bytes.size() - got, 0);
      if (n > 0) {
        got += static_cast<size_t>(n);
      } else if (n < 0 && errno != EINTR) {
        // getrandom exists on every kernel we run on; the device is the fallback.
        std::random_device rd;
        return static_cast<uint16_t>(rd());
      }
    }
    used = 0;
  }
  const uint16_t id = static_cast<uint16_t>((bytes[used] << 8) | bytes[used + 1]);
  used += 2;
  return id;
}

}  // namespace tz61::dns
