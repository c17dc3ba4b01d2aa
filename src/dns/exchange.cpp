#include "dns/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/epoll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstring>
#include <functional>
#include <memory>
#include <queue>
#include <random>
#include <utility>
#include <vector>

#include <boost/asio/posix/stream_descriptor.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/steady_timer.hpp>

#include "service/util/host_port.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

namespace asio = boost::asio;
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

class UdpExchange;

// The readiness of the exchanges' sockets on one event loop: an epoll set of
// the exchanges' own, which the loop's reactor watches as one descriptor. A
// socket joins the set once, when it is set up, and leaves it when it is
// closed: the reactor never sees it, so a probe makes no registration of its
// own with the reactor, no re-arming of it per wait and no switch to
// non-blocking mode (its socket is opened non-blocking). Level-triggered: a
// socket that still holds datagrams after its exchange's turn is reported
// again at the next turn, after the loop's other ready handlers.
//
// It keeps the entries' deadlines too, on one timer of the loop's: a deadline
// costs a place in a queue, and one that is no longer wanted (its exchange
// ended, or it was moved) is dropped when it comes up, with no handler of its
// own; the timer is cancelled once no entry has a deadline, so that a loop
// run until it has no work ends.
class SocketWatch final : public asio::execution_context::service {
 public:
  static inline asio::execution_context::id id;

  explicit SocketWatch(asio::io_context& io) : service(io), descriptor_(io), timer_(io) {
    const int fd = ::epoll_create1(EPOLL_CLOEXEC);
    if (fd < 0) {
      open_error_ = errno;
      return;
    }
    boost::system::error_code ec;
    descriptor_.assign(fd, ec);
    if (ec) {
      ::close(fd);
      open_error_ = ec.value();
    }
  }

  // Adds `fd` for `events` (EPOLLIN or EPOLLOUT); `owner` is held, and told
  // of readiness, until Forget. The token names the entry, or the errno.
  tl::expected<uint64_t, int> Watch(int fd, uint32_t events, std::shared_ptr<UdpExchange> owner) {
    if (open_error_ != 0) return tl::unexpected(open_error_);
    uint32_t index;
    if (free_.empty()) {
      index = static_cast<uint32_t>(slots_.size());
      slots_.emplace_back();
    } else {
      index = free_.back();
      free_.pop_back();
    }
    Slot& slot = slots_[index];
    const uint64_t token = (static_cast<uint64_t>(slot.generation) << 32) | index;
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    if (::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_ADD, fd, &ev) != 0) {
      const int err = errno;
      free_.push_back(index);
      return tl::unexpected(err);
    }
    slot.owner = std::move(owner);
    ++watched_;
    Arm();
    return token;
  }

  // Watches the entry's socket for `events` instead; 0 or the errno.
  int Change(int fd, uint64_t token, uint32_t events) {
    epoll_event ev{};
    ev.events = events;
    ev.data.u64 = token;
    return ::epoll_ctl(descriptor_.native_handle(), EPOLL_CTL_MOD, fd, &ev) == 0 ? 0 : errno;
  }

  // Tells the entry's owner at `when` (OnDeadline), in place of the deadline
  // it had, if any.
  void SetDeadline(uint64_t token, Clock::time_point when) {
    Slot& slot = slots_[static_cast<uint32_t>(token)];
    if (slot.deadline == Clock::time_point::max()) ++deadlines_;
    slot.deadline = when;
    deadline_queue_.push(Deadline{when, token});
    if (!timer_armed_ || when < timer_at_) ArmTimer(when);
  }

  // Drops the entry once its socket is closed (which took it out of the
  // set), and its deadline; a report of it still under way is ignored. May
  // release the owner.
  void Forget(uint64_t token) {
    Slot& slot = slots_[static_cast<uint32_t>(token)];
    ++slot.generation;
    free_.push_back(static_cast<uint32_t>(token));
    --watched_;
    if (watched_ == 0 && armed_) {
      boost::system::error_code ignored;
      descriptor_.cancel(ignored);
    }
    if (slot.deadline != Clock::time_point::max()) {
      slot.deadline = Clock::time_point::max();
      if (--deadlines_ == 0) DropDeadlines();
    }
    std::shared_ptr<UdpExchange> owner = std::move(slot.owner);
  }

 private:
  // Reports read per turn of the loop: about what the loop's reactor takes
  // of its own set at once.
  static constexpr int kReportsPerTurn = 128;

  struct Slot {
    std::shared_ptr<UdpExchange> owner;
    // Counts the entries the slot has held, so that a report meant for an
    // earlier one (a copy of a closed socket that a forked child still held
    // until its exec) finds no owner.
    uint32_t generation = 0;
    Clock::time_point deadline = Clock::time_point::max();  // none
  };

  // A deadline as it was set; it still holds while the entry is the same
  // and its deadline unchanged.
  struct Deadline {
    Clock::time_point when;
    uint64_t token;
    bool operator>(const Deadline& other) const { return when > other.when; }
  };

  void shutdown() override {
    // The loop is going without running again: its exchanges end unheard.
    std::vector<Slot> slots = std::move(slots_);
    watched_ = 0;
    deadlines_ = 0;
    DropDeadlines();
    boost::system::error_code ignored;
    descriptor_.close(ignored);
  }

  // Waits for the earliest deadline; a wait taken over by a later one ends
  // without effect.
  void ArmTimer(Clock::time_point when) {
    timer_armed_ = true;
    timer_at_ = when;
    timer_.expires_at(when);
    timer_.async_wait([this, wait = ++timer_waits_](const boost::system::error_code& e) {
      if (e || wait != timer_waits_) return;
      timer_armed_ = false;
      Due();
    });
  }

  void DropDeadlines() {
    deadline_queue_ = {};
    if (timer_armed_) {
      timer_armed_ = false;
      ++timer_waits_;
      timer_.cancel();
    }
  }

  // Tells the owners whose deadlines have come, earliest first.
  void Due();

  // Waits for the set to have reports while a socket is in it; a wait left
  // with none in it is cancelled (Forget), so that a loop run until it has
  // no work (the blocking Exchange) ends.
  void Arm() {
    if (armed_ || watched_ == 0) return;
    armed_ = true;
    descriptor_.async_wait(asio::posix::descriptor_base::wait_read, [this](const boost::system::error_code& e) {
      armed_ = false;
      if (e && e != asio::error::operation_aborted) return;  // the exchanges end at their deadlines
      if (!e) Turn();
      Arm();
    });
  }

  void Turn();

  asio::posix::stream_descriptor descriptor_;
  int open_error_ = 0;
  std::vector<Slot> slots_;
  std::vector<uint32_t> free_;
  size_t watched_ = 0;
  bool armed_ = false;

  asio::steady_timer timer_;
  std::priority_queue<Deadline, std::vector<Deadline>, std::greater<>> deadline_queue_;
  size_t deadlines_ = 0;  // entries with a deadline
  bool timer_armed_ = false;
  Clock::time_point timer_at_;
  uint64_t timer_waits_ = 0;
};

// One exchange in flight. Its handlers and its entry in the loop's SocketWatch
// hold it; it ends when the last of them lets go after Finish.
class UdpExchange : public std::enable_shared_from_this<UdpExchange> {
 public:
  UdpExchange(asio::io_context& io, ExchangeDone done)
      : io_(io), watch_(asio::use_service<SocketWatch>(io)), done_(std::move(done)) {}
  ~UdpExchange() {
    if (fd_ >= 0) ::close(fd_);
  }

  void Start(std::span<const uint8_t> query, std::string_view addr, std::chrono::nanoseconds timeout) {
    timeout_ = timeout;
    if (query.size() < 2) return Finish(Error{"dns: query too short"}, false);
    id_ = static_cast<uint16_t>((query[0] << 8) | query[1]);

    const std::optional<Endpoint> remote = ParseEndpoint(addr);
    if (!remote) return Finish(Error{Dial(addr) + "invalid literal address"}, false);
    // A UDP connect only fixes the peer and picks a route; it does not block,
    // so the set-up stays within the time-out by construction.
    fd_ = ::socket(remote->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0);
    if (fd_ < 0) return Finish(Error{Dial(addr) + "socket: " + ErrnoText(errno)}, false);
    if (::connect(fd_, reinterpret_cast<const sockaddr*>(&remote->storage), remote->length) != 0) {
      return Finish(Error{Dial(addr) + "connect: " + ErrnoText(errno)}, false);
    }
    // The kernel stamps each datagram on arrival: an answer that waits while
    // the loop serves other probes is timed from when it came.
    const int on = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_TIMESTAMPNS, &on, sizeof on);
    remote_ = remote->storage;
    const auto token = watch_.Watch(fd_, EPOLLIN, shared_from_this());
    if (!token) return Finish(Error{Dial(addr) + "epoll_ctl: " + ErrnoText(token.error())}, false);
    token_ = *token;
    watched_ = true;

    start_ = Clock::now();
    Send(query);
    starting_ = false;
  }

  // The watch saw the socket ready for what the exchange waits for.
  void OnReady() {
    if (finished_) return;
    if (sending_) return Send(query_);
    Read();
  }

  // The deadline set last has come: the send's, or the receive's.
  void OnDeadline() {
    if (finished_) return;
    if (sending_) return Finish(Error{"write" + Path() + "i/o timeout"});
    Expire();
  }

 private:
  static std::string Dial(std::string_view addr) { return "dial udp " + std::string(addr) + ": "; }

  // Sends the query, or keeps a copy of it and waits until the socket takes
  // it or the send deadline, `timeout` after the start, has come.
  void Send(std::span<const uint8_t> query) {
    for (;;) {
      const ssize_t n = ::send(fd_, query.data(), query.size(), MSG_NOSIGNAL);
      if (n >= 0) break;
      if (errno == EINTR) continue;
      if (errno != EAGAIN) return Finish(Error{"write" + Path() + ErrnoText(errno)});
      if (sending_) return;  // still full: the watch reports it again
      if (const int err = watch_.Change(fd_, token_, EPOLLOUT); err != 0) {
        return Finish(Error{"write" + Path() + ErrnoText(err)});
      }
      sending_ = true;
      query_.assign(query.begin(), query.end());
      watch_.SetDeadline(token_, start_ + timeout_);
      return;
    }
    if (sending_) {
      sending_ = false;
      if (const int err = watch_.Change(fd_, token_, EPOLLIN); err != 0) {
        return Finish(Error{"read" + Path() + ErrnoText(err)});
      }
    }
    deadline_ = Clock::now() + timeout_;
    watch_.SetDeadline(token_, deadline_);  // in place of the send's, if any
  }

  // The receive deadline has come. Datagrams that arrived before it may still
  // wait unread at the socket, because the loop was busy elsewhere: those are
  // read before the exchange gives up.
  void Expire() {
    expired_ = true;
    Read();
  }

  // Reads the datagrams waiting on the socket, at most kReadsPerTurn; the
  // watch reports a socket with more again after the loop's other ready
  // handlers, so a peer that floods its socket costs its own exchange's
  // time, not the others'. A datagram that arrived before the deadline is
  // judged even when it is read after it (once the deadline has come, only
  // one with the query's id); the first that arrived later ends the exchange.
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
      const ssize_t n = ::recvmsg(fd_, &msg, 0);
      if (n < 0) {
        if (errno == EINTR) continue;
        if (errno == EAGAIN) {
          if (expired_) return Finish(Error{"read" + Path() + "i/o timeout"});
          return;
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
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&local), &local_len);
    return " udp " + EndpointText(local) + "->" + EndpointText(remote_) + ": ";
  }

  // Ends the exchange; `started` says whether the send was begun (the
  // round-trip time is zero before that). Within Start the caller hears of
  // it from a handler of its own, else at once.
  void Finish(std::optional<Error> error, bool started = true) {
    finished_ = true;
    if (started) result_.rtt = Elapsed();
    result_.error = std::move(error);
    if (fd_ >= 0) {
      ::close(fd_);  // which also takes it out of the watch's set
      fd_ = -1;
    }
    if (watched_) {
      watched_ = false;
      watch_.Forget(token_);  // the caller still holds the exchange
    }
    if (starting_) {
      asio::post(io_, [self = shared_from_this()] { self->done_(std::move(self->result_)); });
    } else {
      done_(std::move(result_));
    }
  }

  asio::io_context& io_;
  SocketWatch& watch_;
  ExchangeDone done_;
  int fd_ = -1;
  uint64_t token_ = 0;  // of the entry in the watch, while watched_
  std::chrono::nanoseconds timeout_{0};
  uint16_t id_ = 0;
  std::vector<uint8_t> query_;  // kept only while the socket could not take it
  sockaddr_storage remote_{};
  Clock::time_point start_;
  Clock::time_point deadline_ = Clock::time_point::max();
  std::optional<Clock::time_point> arrived_;  // of the datagram that ended the exchange
  bool watched_ = false;
  bool sending_ = false;  // waiting for the socket to take the query
  bool expired_ = false;  // the receive deadline has come
  bool starting_ = true;  // inside Start
  bool finished_ = false;
  ExchangeResult result_;
};

void SocketWatch::Due() {
  const Clock::time_point now = Clock::now();
  while (!deadline_queue_.empty() && deadline_queue_.top().when <= now) {
    const Deadline due = deadline_queue_.top();
    deadline_queue_.pop();
    const auto index = static_cast<uint32_t>(due.token);
    Slot& slot = slots_[index];
    if (slot.generation != static_cast<uint32_t>(due.token >> 32) || slot.deadline != due.when) continue;
    slot.deadline = Clock::time_point::max();
    --deadlines_;
    // The owner may forget its entry, which can empty the queue, or set a
    // new deadline.
    const std::shared_ptr<UdpExchange> owner = slot.owner;
    owner->OnDeadline();
  }
  if (deadlines_ == 0) {
    DropDeadlines();
  } else if (!timer_armed_) {
    ArmTimer(deadline_queue_.top().when);
  }
}

void SocketWatch::Turn() {
  epoll_event reports[kReportsPerTurn];
  const int n = ::epoll_wait(descriptor_.native_handle(), reports, kReportsPerTurn, 0);
  for (int i = 0; i < n; ++i) {
    const uint64_t token = reports[i].data.u64;
    const auto index = static_cast<uint32_t>(token);
    // An owner may forget its entry, and a done handler may start exchanges
    // that reuse slots, while the reports are dealt with: look each one up.
    if (index >= slots_.size() || slots_[index].generation != static_cast<uint32_t>(token >> 32)) continue;
    const std::shared_ptr<UdpExchange> owner = slots_[index].owner;
    if (owner) owner->OnReady();
  }
}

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
