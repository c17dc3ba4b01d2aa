#pragma once
// The proxy rules of the HTTP client: the proxy variables of the environment,
// the NO_PROXY list that exempts hosts from the proxy, and the proxy setting
// with its credentials.

#include <cstdint>
#include <string>
#include <string_view>

#include "http_client/http_target.hpp"
#include "service/util/result.hpp"

namespace tz61 {

// The proxy variables: HTTP_PROXY, else http_proxy; NO_PROXY, else no_proxy
// (an empty variable counts as unset).
struct ProxyEnvironment {
  std::string proxy;
  std::string no_proxy;
  static ProxyEnvironment Read();
};

// Whether a request to `host` (a name, or an IP literal without brackets)
// and `port` goes around the proxy by the comma-separated `no_proxy` list:
// "*" for every host; an IP literal ("10.1.2.3", "::1", "[::1]"); a CIDR
// range ("10.0.0.0/8", "fd00::/8") that holds the host's IP literal; a name,
// which also covers the names below it, with or without a leading dot or
// "*." ("example.org", ".example.org"). Names compare without regard to ASCII
// case; an entry may end in ":port" to cover that port alone.
bool BypassesProxy(std::string_view no_proxy, std::string_view host, uint16_t port);

// The proxy that requests go through, and the Proxy-Authorization value of
// its credentials ("" for none).
struct Proxy {
  Target hop;
  std::string authorization;
};

// The proxy from its setting: "http://[user:password@]host[:port][/]", or
// the same without the scheme. Fails with "proxy \"<text>\": <reason>".
Result<Proxy> ParseProxy(const std::string& text);

}  // namespace tz61
