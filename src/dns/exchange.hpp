#pragma once
// One DNS query over UDP to one literal address: a connected socket, a send
// deadline and a receive deadline counted from the end of the send. The
// exchange is asynchronous, on an Asio event loop, so that the probes of a
// round share one thread; the blocking form runs one on a loop of its own.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include <boost/asio/io_context.hpp>

#include "dns/message.hpp"
#include "service/util/result.hpp"

namespace tz61::dns {

// Classic DNS over UDP: the bytes of a longer datagram are lost.
inline constexpr size_t kUdpReceiveSize = 512;

struct ExchangeResult {
  // The answer as far as it was read; empty where none was (set-up, send or
  // receive error, deadline, datagram shorter than a header).
  std::optional<Message> message;
  // From just before the send to the end of the exchange, dropped datagrams
  // included; an answer counts from its arrival at the socket, so time it
  // waited there for the event loop to come to it is not counted. Zero when
  // the socket could not be set up.
  std::chrono::nanoseconds rtt{0};
  std::optional<Error> error;
};

// Sends `query` (its first two bytes are the id) to `addr`, "1.2.3.4:53" or
// "[v6]:53" (literal only, never resolved), and waits for the answer:
// set-up and send are each bounded by `timeout`, and the receive deadline is
// `timeout` after the send completed. Ends with
//   - "dns: short read" for a datagram under 12 bytes (no message);
//   - the parse fault, with the message as far as it parsed;
//   - "dns: no secrets defined" for an answer ending in a TSIG record;
//   - the first parsed answer carrying the query's id (others are dropped);
//   - a network error "<op> udp <local>-><remote>: <reason>", e.g.
//     "read udp 127.0.0.1:41234->127.0.0.1:5353: i/o timeout", or for the
//     set-up "dial udp <remote>: <call>: <reason>". A refusal reported by
//     the peer's host (ICMP) is a receive error and ends the exchange.
// A datagram counts by its arrival at the socket (the kernel's receive
// time): one that arrived before the receive deadline is judged even when
// the loop reads it after the deadline (then only one with the query's id:
// others are dropped unparsed), one that arrived later ends the exchange
// with the time-out.
// Opens and closes its own socket; safe to run from many threads at once.
ExchangeResult Exchange(std::span<const uint8_t> query, std::string_view addr, std::chrono::nanoseconds timeout);

using ExchangeDone = std::function<void(ExchangeResult)>;

// The same exchange on `io`: opens the socket and sends before it returns,
// then `done` is called once with the outcome from a handler of `io` (never
// from inside this call). A handler reads at most 16 datagrams, then yields
// to the loop's other handlers, so a peer that floods its socket holds up
// no other exchange of the loop. The socket and timer live on `io`, which must run
// until `done` has been called or be destroyed without running again, on one
// thread at a time. The exchanges of one `io` share one readiness set: a
// socket is opened non-blocking and joins it once, so an exchange makes the
// system calls of its own work (socket, connect, the time stamp option, the
// set's entry, send, the receives, close) and none with the loop's reactor.
void AsyncExchange(boost::asio::io_context& io, std::span<const uint8_t> query, std::string_view addr,
                   std::chrono::nanoseconds timeout, ExchangeDone done);

// A fresh message id from the system's secure random source, two bytes read
// most significant first. Thread-safe.
uint16_t NewQueryId();

}  // namespace tz61::dns
