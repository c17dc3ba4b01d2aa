#pragma once
// The monitored DNS servers: the DNSServer record, the probe result and the
// built-in table of the network's 64 server endpoints.

#include <chrono>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "service/log/log.hpp"
#include "service/metrics/registry.hpp"

namespace tz61::dns {

// --- Interface ---

// The network's top-level zone, the question of every probe.
inline constexpr std::string_view kZone = "tz61.";

// The outcome of one successful probe.
struct DNSResult {
  uint32_t serial = 0;
  double rtt = 0;    // milliseconds, a whole number
  std::string nsid;  // lower-case hex, empty when the answer carries none
};

// What a probe needs besides the row; tests shorten the time-out.
struct ProbeSettings {
  std::chrono::nanoseconds timeout = std::chrono::seconds(4);
  std::string zone = std::string(kZone);
};

// One monitored endpoint: one address of one DNS server or service.
struct DNSServer {
  std::string role;
  std::string owner;
  std::string name;
  uint8_t ip = 0;    // 4 or 6
  std::string addr;  // literal address and port: "10.61.0.53:53", "[fd61:7a36::53]:53"
  uint32_t soa = 0;  // last serial this server returned; written only by the serial check

  // Asks the server once for the zone's SOA. Logs the reason of a failure at
  // the warning level and returns nothing. Blocks at most about the time-out
  // for set-up, send and the wait after the send. Safe for many rows at once.
  std::optional<DNSResult> Query(Logger& log, const ProbeSettings& settings = {}) const;
};

// "&{role owner name ip addr soa}" as log fields show a record.
std::string FormatServer(const DNSServer& server);
// "&{serial rtt nsid}".
std::string FormatResult(const DNSResult& result);

// The built-in table: 64 rows in table order, living for the whole process.
const std::vector<DNSServer*>& dns_servers();

// The label set of a row: role, owner, name, ip ("4"/"6"), addr.
LabelSet ServerLabels(const DNSServer& server);

}  // namespace tz61::dns
