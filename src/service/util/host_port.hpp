#pragma once
// The one reader of "host:port" texts: the probe's server addresses, the HTTP
// client's ports (URLs, resolve entries, the proxy and NO_PROXY entries) and
// the service's listen address.
//
// Port 0 is a port only where it means one: a listen address takes it (as
// an empty port) for any free port; a destination, where no peer can be
// reached at port 0, refuses it.

#include <cstdint>
#include <optional>
#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

// What a port is read for.
enum class PortUse { kDestination, kListen };

struct HostPort {
  std::string_view host;   // without brackets; empty for ":port"
  std::string_view port;   // the text after the colon; may be empty
  bool bracketed = false;  // written as "[host]:port"
};

// Splits "host:port", "[host]:port" or ":port" at the port's colon. Fails
// with the reason alone: "missing port in address", "missing ']' in
// address", "too many colons in address" (an IPv6 literal without
// brackets), "unexpected '[' in address", "unexpected ']' in address".
Result<HostPort> SplitHostPort(std::string_view text);

// A port in decimal digits, at most 65535. For a destination 1 to 65535;
// for a listen address also 0 and the empty text (both: any free port).
std::optional<uint16_t> ParsePort(std::string_view digits, PortUse use);

}  // namespace tz61
