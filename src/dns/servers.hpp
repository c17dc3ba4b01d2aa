#pragma once
// The monitored DNS servers: the DNSServer record, the built-in table of the
// network's 64 server endpoints and the label set of a row.

#include <cstdint>
#include <string>
#include <vector>

#include "service/metrics/registry.hpp"

namespace tz61::dns {

// One monitored endpoint: one address of one DNS server or service.
struct DNSServer {
  std::string role;
  std::string owner;
  std::string name;
  uint8_t ip = 0;    // 4 or 6
  std::string addr;  // literal address and port: "10.61.0.53:53", "[fd61:7a36::53]:53"
  uint32_t soa = 0;  // serial of the server's last answer: DNSMetrics::Collect writes it, 0 before any
};

// "&{role owner name ip addr soa}" as log fields show a record.
std::string FormatServer(const DNSServer& server);

// The built-in table: 64 rows in table order, living for the whole process.
const std::vector<DNSServer*>& dns_servers();

// The label set of a row: role, owner, name, ip ("4"/"6"), addr.
LabelSet ServerLabels(const DNSServer& server);

}  // namespace tz61::dns
