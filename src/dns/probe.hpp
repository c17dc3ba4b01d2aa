#pragma once
// The SOA probe of one monitored server: one query over UDP for the zone's
// SOA record, the serial, the round-trip time and the NSID of the answer, and
// a warning line for each way it can fail.

#include <chrono>
#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "dns/exchange.hpp"
#include "dns/servers.hpp"
#include "service/log/log.hpp"

namespace tz61::dns {

// The network's top-level zone, the question of every probe.
inline constexpr std::string_view kZone = "tz61.";

// The outcome of one successful probe.
struct DNSResult {
  uint32_t serial = 0;
  double rtt = 0;    // milliseconds, a whole number
  std::string nsid;  // lower-case hex, empty when the answer carries none
};

// "&{serial rtt nsid}" as log fields show a result.
std::string FormatResult(const DNSResult& result);

// What a probe needs besides the row; tests shorten the time-out.
struct ProbeSettings {
  std::chrono::nanoseconds timeout = std::chrono::seconds(4);
  std::string zone = std::string(kZone);
};

// Asks `server` once for the zone's SOA, with recursion desired only when its
// role is exactly "recursive". Logs the reason of a failure at the warning
// level and returns nothing. Blocks at most about the time-out for set-up,
// send and the wait after the send. Keeps no state: safe for many rows at
// once.
std::optional<DNSResult> Query(const DNSServer& server, Logger& log, const ProbeSettings& settings = {});

using ProbeDone = std::function<void(std::optional<DNSResult>)>;

// The same probe on the event loop `io`, so that many share one thread: the
// query is sent before it returns, and `done` gets the outcome, after the
// warning if there is one, from a handler of `io`. `server` and `log` must
// outlive that call.
void AsyncQuery(boost::asio::io_context& io, const DNSServer& server, Logger& log, const ProbeSettings& settings,
                ProbeDone done);

// The round-trip time in milliseconds: whole seconds plus the remaining
// nanoseconds over 1e9, times 1000, rounded half away from zero.
double RoundRtt(std::chrono::nanoseconds rtt);

// Decides the outcome of one exchange with `server`, in this order: an
// exchange error, then an answer section not holding exactly one record,
// then a single answer that is not an SOA record each log one warning and
// give nothing; otherwise the result (serial, rounded rtt, NSID).
std::optional<DNSResult> JudgeExchange(const ExchangeResult& exchange, const DNSServer& server, Logger& log);

}  // namespace tz61::dns
