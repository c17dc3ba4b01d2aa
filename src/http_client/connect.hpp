#pragma once
// Connecting the HTTP client to an endpoint: a TCP connection to one of the
// endpoint's addresses, within the connect time-out and the request's
// deadline.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>

#include "http_client/http_settings.hpp"
#include "http_client/resolver.hpp"
#include "http_wire/message_reader.hpp"
#include "service/util/event_loop.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// One connection with its reader (the read buffer, bounded by the answers'
// budget), the request's deadline and the timer that closes it when it has
// been idle too long, both on the loop's clock.
struct EndpointConnection {
  EndpointConnection(EventLoop& loop, const ReadBudget& budget)
      : socket(loop.context()), reader(budget), deadline(loop), idle(loop) {}
  boost::asio::ip::tcp::socket socket;
  MessageReader reader;
  LoopTimer deadline;
  LoopTimer idle;
  std::string peer;     // "address:port", for error texts
  uint64_t parked = 0;  // counts the times it was put into the pool and taken out
  bool open = true;
  bool timed_out = false;  // the deadline came: the socket's operations fail

  // Bounds the socket's operations by `when` from now on: when it comes,
  // those under way are cancelled, and Outcome says so.
  void Expire(MonoTime when);
  // The error of an operation: beast::error::timeout once the deadline came.
  boost::beast::error_code Outcome(const boost::beast::error_code& ec) const;
  // Lifts the deadline (the connection is parked).
  void Unbounded();
  void Close();
};

// "address:port", the address bracketed when IPv6.
std::string PeerText(const boost::asio::ip::tcp::endpoint& e);

// An error code's message as the client's texts quote it.
std::string ErrorText(const boost::beast::error_code& ec);

// The order an endpoint's addresses are tried in: the two families take turns
// (RFC 8305, section 4), beginning with the family of the first address (the
// resolver's preference). The first address of that family, then the first
// of the other, then the second of the first family, and so on; when one
// family has no more, the rest of the other follow. Each family keeps its
// own order. An IPv4-mapped IPv6 address counts as IPv6.
Addresses InterleaveFamilies(const Addresses& addresses);

// A connection to `port` on one of `addresses`, tried in the order of
// InterleaveFamilies as RFC 8305 does: the next address connect_stagger
// after the one before it while that one still tries, or at once when it
// failed (refused, unreachable); the first to connect wins and the others
// stop. At most connect_attempts (at least one) are under way at once: the
// oldest gives way to the next address. All share one bound: the connect
// time-out, cut short by the request's `deadline` (which the overall time-out
// set). The error text names the last failure, or the time-out and the
// addresses still tried when it ran out. Runs on the loop of `io`; `settings`
// must last until it ends.
boost::asio::awaitable<Result<std::shared_ptr<EndpointConnection>>> Connect(EventLoop& loop, const Addresses& addresses,
                                                                            uint16_t port, const HttpSettings& settings,
                                                                            MonoTime deadline);

}  // namespace tz61
