#pragma once
// What a request of the HTTP client needs of an http: URL (host, port, the
// Host header, the request target in origin and absolute form), and the host
// forms the client reads: IP literals with or without brackets.

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include <boost/asio/ip/address.hpp>
#include <boost/url/url_view.hpp>

#include "service/util/result.hpp"

namespace tz61 {

// Any of the string views of Beast and Boost.URL as a string.
template <class View>
std::string Text(const View& s) {
  return std::string(s.data(), s.size());
}

// "[::1]" as "::1"; anything else as it is.
std::string_view StripBrackets(std::string_view host);

// An IP literal, bracketed or bare; nothing for anything else.
std::optional<boost::asio::ip::address> ParseAddress(std::string_view text);

// A destination port from 1 to 65535 in decimal digits (the URL's, a
// resolve or NO_PROXY entry's), as the service's one host:port reader takes
// it.
std::optional<uint16_t> ParsePort(std::string_view text);

struct Target {
  std::string host;  // a name or an IP literal, without brackets
  uint16_t port = 80;
  std::string host_header;  // host (bracketed when IPv6) and the URL's port
  std::string origin_form;  // path and query
  std::string absolute_form;
};

// The target of an http: URL; fails for another scheme, a missing or
// unsupported host, or a bad port ("host:" without digits is port 80).
Result<Target> TargetOf(const boost::urls::url_view& url);

}  // namespace tz61
