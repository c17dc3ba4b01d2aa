#include "dns/exchange.hpp"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <poll.h>
#include <sys/random.h>
#include <sys/socket.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <random>

#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

using Clock = std::chrono::steady_clock;

// A non-blocking socket reports "try again" as EAGAIN alone.
static_assert(EWOULDBLOCK == EAGAIN);

// Closes the socket on every path out of the exchange.
class Socket {
 public:
  explicit Socket(int fd) : fd_(fd) {}
  ~Socket() {
    if (fd_ >= 0) ::close(fd_);
  }
  Socket(const Socket&) = delete;
  Socket& operator=(const Socket&) = delete;
  int fd() const { return fd_; }

 private:
  int fd_;
};

struct Endpoint {
  sockaddr_storage storage{};
  socklen_t length = 0;
};

std::string Reason(int err) {
  const char* text = ::strerrordesc_np(err);
  return LowerFirstLetter(text != nullptr ? text : "errno " + std::to_string(err));
}

// "1.2.3.4:53" or "[fd61::1]:53", literal addresses only.
std::optional<Endpoint> ParseEndpoint(std::string_view addr) {
  std::string host;
  std::string_view port;
  bool v6 = false;
  if (!addr.empty() && addr.front() == '[') {
    const size_t close = addr.find("]:");
    if (close == std::string_view::npos) return std::nullopt;
    host = addr.substr(1, close - 1);
    port = addr.substr(close + 2);
    v6 = true;
  } else {
    const size_t colon = addr.rfind(':');
    if (colon == std::string_view::npos) return std::nullopt;
    host = addr.substr(0, colon);
    port = addr.substr(colon + 1);
  }
  unsigned value = 0;
  const auto [end, ec] = std::from_chars(port.data(), port.data() + port.size(), value);
  if (port.empty() || ec != std::errc() || end != port.data() + port.size() || value > 65535) return std::nullopt;

  Endpoint ep;
  if (v6) {
    auto* sa = reinterpret_cast<sockaddr_in6*>(&ep.storage);
    sa->sin6_family = AF_INET6;
    sa->sin6_port = htons(static_cast<uint16_t>(value));
    if (::inet_pton(AF_INET6, host.c_str(), &sa->sin6_addr) != 1) return std::nullopt;
    ep.length = sizeof(sockaddr_in6);
  } else {
    auto* sa = reinterpret_cast<sockaddr_in*>(&ep.storage);
    sa->sin_family = AF_INET;
    sa->sin_port = htons(static_cast<uint16_t>(value));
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

timespec ToTimespec(Clock::duration d) {
  if (d < Clock::duration::zero()) d = Clock::duration::zero();
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(d);
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(d - secs);
  timespec ts{};
  ts.tv_sec = secs.count();
  ts.tv_nsec = nanos.count();
  return ts;
}

// Waits for `events` until `deadline`. 1 ready, 0 deadline passed, -1 errno.
int WaitFor(int fd, short events, Clock::time_point deadline) {
  for (;;) {
    const auto left = deadline - Clock::now();
    if (left <= Clock::duration::zero()) return 0;
    pollfd p{fd, events, 0};
    const timespec ts = ToTimespec(left);
    const int n = ::ppoll(&p, 1, &ts, nullptr);
    if (n > 0) return 1;
    if (n < 0 && errno != EINTR) return -1;
  }
}

}  // namespace

ExchangeResult Exchange(std::span<const uint8_t> query, std::string_view addr, std::chrono::nanoseconds timeout) {
  ExchangeResult out;
  const std::string dial = "dial udp " + std::string(addr) + ": ";
  if (query.size() < 2) {
    out.error = Error{"dns: query too short"};
    return out;
  }
  const uint16_t id = static_cast<uint16_t>((query[0] << 8) | query[1]);

  const std::optional<Endpoint> remote = ParseEndpoint(addr);
  if (!remote) {
    out.error = Error{dial + "invalid literal address"};
    return out;
  }
  // A UDP connect only fixes the peer and picks a route; it does not block,
  // so the set-up stays within the time-out by construction.
  Socket sock(::socket(remote->storage.ss_family, SOCK_DGRAM | SOCK_NONBLOCK | SOCK_CLOEXEC, 0));
  if (sock.fd() < 0) {
    out.error = Error{dial + "socket: " + Reason(errno)};
    return out;
  }
  if (::connect(sock.fd(), reinterpret_cast<const sockaddr*>(&remote->storage), remote->length) != 0) {
    out.error = Error{dial + "connect: " + Reason(errno)};
    return out;
  }
  sockaddr_storage local{};
  socklen_t local_len = sizeof local;
  ::getsockname(sock.fd(), reinterpret_cast<sockaddr*>(&local), &local_len);
  const std::string path = " udp " + EndpointText(local) + "->" + EndpointText(remote->storage) + ": ";

  const Clock::time_point start = Clock::now();
  auto finish = [&](std::optional<Error> error) {
    out.rtt = Clock::now() - start;
    out.error = std::move(error);
    return out;
  };

  const Clock::time_point send_deadline = start + timeout;
  for (;;) {
    const ssize_t n = ::send(sock.fd(), query.data(), query.size(), MSG_NOSIGNAL);
    if (n >= 0) break;
    if (errno == EINTR) continue;
    if (errno != EAGAIN) return finish(Error{"write" + path + Reason(errno)});
    const int ready = WaitFor(sock.fd(), POLLOUT, send_deadline);
    if (ready == 0) return finish(Error{"write" + path + "i/o timeout"});
    if (ready < 0) return finish(Error{"write" + path + Reason(errno)});
  }

  const Clock::time_point deadline = Clock::now() + timeout;
  uint8_t buf[kUdpReceiveSize];
  for (;;) {
    const int ready = WaitFor(sock.fd(), POLLIN, deadline);
    if (ready == 0) return finish(Error{"read" + path + "i/o timeout"});
    if (ready < 0) return finish(Error{"read" + path + Reason(errno)});
    const ssize_t n = ::recv(sock.fd(), buf, sizeof buf, 0);
    if (n < 0) {
      if (errno == EINTR || errno == EAGAIN) continue;
      return finish(Error{"read" + path + Reason(errno)});
    }
    if (static_cast<size_t>(n) < kHeaderSize) return finish(Error{"dns: short read"});
    Message m = ParseMessage(std::span<const uint8_t>(buf, static_cast<size_t>(n)));
    if (m.error) {
      std::string error = *m.error;
      out.message = std::move(m);
      return finish(Error{std::move(error)});
    }
    if (EndsInTsig(m)) {
      out.message = std::move(m);
      return finish(Error{"dns: no secrets defined"});
    }
    if (m.header.id != id) continue;
    out.message = std::move(m);
    return finish(std::nullopt);
  }
}

uint16_t NewQueryId() {
  uint8_t b[2];
  size_t got = 0;
  while (got < sizeof b) {
    const ssize_t n = ::getrandom(b + got, sizeof b - got, 0);
    if (n > 0) {
      got += static_cast<size_t>(n);
    } else if (n < 0 && errno != EINTR) {
      // getrandom exists on every kernel we run on; the device is the fallback.
      std::random_device rd;
      return static_cast<uint16_t>(rd());
    }
  }
  return static_cast<uint16_t>((b[0] << 8) | b[1]);
}

}  // namespace tz61::dns
