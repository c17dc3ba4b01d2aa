#pragma once
// The SOA probe's pure parts: what an exchange's outcome means for
// DNSServer::Query, and the round-trip time in whole milliseconds.

#include <chrono>
#include <optional>

#include "dns/exchange.hpp"
#include "dns/servers.hpp"
#include "service/log/log.hpp"

namespace tz61::dns {

// --- Interface ---

// The round-trip time in milliseconds: whole seconds plus the remaining
// nanoseconds over 1e9, times 1000, rounded half away from zero.
double RoundRtt(std::chrono::nanoseconds rtt);

// Decides the outcome of one exchange with `server`, in this order: an
// exchange error, then an answer section not holding exactly one record,
// then a single answer that is not an SOA record each log one warning and
// give nothing; otherwise the result (serial, rounded rtt, NSID).
std::optional<DNSResult> JudgeExchange(const ExchangeResult& exchange, const DNSServer& server, Logger& log);

}  // namespace tz61::dns
