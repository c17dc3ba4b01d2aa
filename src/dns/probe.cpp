/*
 * Runs one SOA probe and turns its outcome into a result or one warning line. Query and AsyncQuery
 * differ in how they wait: both build the bytes with ProbeQuery, exchange them with the server and
 * leave the verdict to JudgeExchange. The reason of a failure goes to the log only, so callers get
 * an empty optional without any error text.
 */
#include "dns/probe.hpp"

#include <cmath>
#include <string>

#include <boost/asio/post.hpp>

#include "dns/message.hpp"
#include "dns/message_text.hpp"
#include "service/log/log_value.hpp"
#include "service/util/text.hpp"

namespace tz61::dns {
namespace {

constexpr std::string_view kFailed = "Failed to query DNS server";
constexpr std::string_view kNotSoa = "DNS response was not an SOA";
// "resp" where no answer was read at all.
constexpr std::string_view kNoMessage = "<nil> MsgHdr";
// "error" where the exchange itself went well.
constexpr std::string_view kNoError = "<nil>";

std::string RespText(const ExchangeResult& exchange) {
  return exchange.message ? FormatMessage(*exchange.message) : std::string(kNoMessage);
}

// The query of one probe with a fresh id, recursion desired of the recursive
// services only (by exact role word); a zone that cannot be encoded is
// logged as the probe's failure.
std::optional<std::vector<uint8_t>> ProbeQuery(const DNSServer& server, Logger& log, const ProbeSettings& settings) {
  // Compared as written: "Recursive" would send RD 0.
  const bool rd = server.role == "recursive";
  Result<std::vector<uint8_t>> query = BuildQuery(NewQueryId(), rd, settings.zone);
  if (!query) {
    log.Warn(kFailed, {{"error", query.error()}, {"resp", kNoMessage}, {"server", FormatServer(server)}});
    return std::nullopt;
  }
  return std::move(*query);
}

}  // namespace

std::string FormatResult(const DNSResult& r) {
  return FormatRecord({std::to_string(r.serial), FormatFloat(r.rtt), r.nsid});
}

double RoundRtt(std::chrono::nanoseconds rtt) {
  const auto secs = std::chrono::duration_cast<std::chrono::seconds>(rtt);
  // Whole seconds and the rest are converted apart: 1234567890 ns gives 1 + 0.23456789 s, then
  // 1234.56789 ms, rounded to 1235.
  const double seconds = static_cast<double>(secs.count()) + static_cast<double>((rtt - secs).count()) / 1e9;
  return std::round(seconds * 1000);
}

std::optional<DNSResult> JudgeExchange(const ExchangeResult& exchange, const DNSServer& server, Logger& log) {
  if (exchange.error || !exchange.message) {
    // No message and no error is still a failure, logged with "<nil>" as its error.
    const std::string error = exchange.error ? exchange.error->message : std::string(kNoError);
    log.Warn(kFailed, {{"error", error}, {"resp", RespText(exchange)}, {"server", FormatServer(server)}});
    return std::nullopt;
  }
  const Message& m = *exchange.message;
  // The response code is not tested: an NXDOMAIN without answers fails here for its count, and
  // only the resp text tells the code. A CNAME followed by an SOA fails too, as two records.
  if (m.answer.size() != 1) {
    log.Warn(kFailed, {{"error", kNoError}, {"resp", RespText(exchange)}, {"server", FormatServer(server)}});
    return std::nullopt;
  }
  const std::optional<uint32_t> serial = SoaSerial(m, m.answer.front());
  if (!serial) {
    log.Warn(kNotSoa, {{"resp", RespText(exchange)}, {"server", FormatServer(server)}});
    return std::nullopt;
  }
  return DNSResult{*serial, RoundRtt(exchange.rtt), Nsid(m)};
}

std::optional<DNSResult> Query(const DNSServer& server, Logger& log, const ProbeSettings& settings) {
  const auto query = ProbeQuery(server, log, settings);
  if (!query) return std::nullopt;
  return JudgeExchange(Exchange(*query, server.addr, settings.timeout), server, log);
}

void AsyncQuery(boost::asio::io_context& io, const DNSServer& server, Logger& log, const ProbeSettings& settings,
                ProbeDone done) {
  const auto query = ProbeQuery(server, log, settings);
  if (!query) {
    // Posted rather than called, so `done` runs from the loop here too, and not inside this call.
    boost::asio::post(io, [done = std::move(done)] { done(std::nullopt); });
    return;
  }
  // The handler holds server and log by reference, so the row must not move or be erased while the
  // exchange runs.
  AsyncExchange(
      io, *query, server.addr, settings.timeout,
      [&server, &log, done = std::move(done)](ExchangeResult exchange) { done(JudgeExchange(exchange, server, log)); });
}

}  // namespace tz61::dns
