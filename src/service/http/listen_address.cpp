#include "service/http/listen_address.hpp"

#include "service/util/host_port.hpp"
#include "service/util/text.hpp"

#include <netdb.h>

#include <boost/asio/ip/v6_only.hpp>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
#include <utility>
#include <vector>

namespace tz61 {
namespace {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

// The listener's port when the bind address has an empty host and port
// (the HTTP port on all interfaces).
constexpr std::string_view kDefaultPort = "80";
// The error texts of a listener that cannot be opened.
std::string ListenError(std::string_view address, std::string_view step, const boost::system::error_code& ec) {
  const std::string message = LowerFirstLetter(ec.message());
  return "listen tcp " + std::string(address) + ": " + std::string(step) + ": " + message;
}

std::string AddressError(std::string_view address, std::string_view what) {
  return "listen tcp: address " + std::string(address) + ": " + std::string(what);
}

// "host:port", ":port", "[v6]:port" into host and port; "" is port 80 on all
// interfaces. The host keeps no brackets.
Result<std::pair<std::string, std::string>> SplitListenAddress(std::string_view address) {
  if (address.empty()) return std::pair<std::string, std::string>{"", std::string(kDefaultPort)};
  const auto split = SplitHostPort(address);
  if (!split) return Fail(AddressError(address, split.error().message));
  return std::pair<std::string, std::string>{std::string(split->host), std::string(split->port)};
}

// A decimal port or a service name; an empty port is any free port.
Result<uint16_t> ListenPort(std::string_view address, const std::string& port) {
  if (std::all_of(port.begin(), port.end(), [](char c) { return c >= '0' && c <= '9'; })) {
    const auto number = ParsePort(port, PortUse::kListen);
    if (!number) return Fail(AddressError(address, "invalid port"));
    return *number;
  }
  servent entry{};
  servent* found = nullptr;
  std::vector<char> scratch(4096);
  if (getservbyname_r(port.c_str(), "tcp", &entry, scratch.data(), scratch.size(), &found) != 0 || !found) {
    return Fail("listen tcp: lookup tcp/" + port + ": unknown port");
  }
  return ntohs(static_cast<uint16_t>(found->s_port));
}

// The listening end point of a host; empty for all interfaces. A host name
// resolves to its first IPv4 address, else its first address.
Result<std::optional<tcp::endpoint>> ResolveHost(asio::io_context& ioc, const std::string& host, uint16_t port) {
  if (host.empty()) return std::optional<tcp::endpoint>();
  boost::system::error_code ec;
  const auto literal = asio::ip::make_address(host, ec);
  if (!ec) return std::optional<tcp::endpoint>(tcp::endpoint(literal, port));
  tcp::resolver resolver(ioc);
  const auto results = resolver.resolve(host, std::to_string(port), tcp::resolver::numeric_service, ec);
  if (ec || results.empty()) {
    return Fail("listen tcp: lookup " + host + ": " + (ec ? ec.message() : std::string("no such host")));
  }
  for (const auto& entry : results) {
    if (entry.endpoint().address().is_v4()) return std::optional<tcp::endpoint>(entry.endpoint());
  }
  return std::optional<tcp::endpoint>(results.begin()->endpoint());
}

// `failure`, when given, receives the error code of a failed open.
Result<void> OpenAt(tcp::acceptor& acceptor, const tcp::endpoint& endpoint, std::string_view address,
                    boost::system::error_code* failure = nullptr) {
  boost::system::error_code ec;
  acceptor.open(endpoint.protocol(), ec);
  if (ec && failure) *failure = ec;
  if (ec) return Fail(ListenError(address, "socket", ec));
  acceptor.set_option(asio::socket_base::reuse_address(true), ec);
  if (endpoint.address().is_v6() && endpoint.address().is_unspecified()) {
    acceptor.set_option(asio::ip::v6_only(false), ec);
  }
  acceptor.bind(endpoint, ec);
  if (!ec) acceptor.listen(asio::socket_base::max_listen_connections, ec);
  if (ec) {
    if (failure) *failure = ec;
    boost::system::error_code ignored;
    acceptor.close(ignored);
    return Fail(ListenError(address, "bind", ec));
  }
  return {};
}

// The errors of a host without IPv6: no IPv6 sockets at all, or no IPv6
// address that can be bound. Any other failure of [::] (its port in use by
// an IPv6-only socket, no permission) is the listener's own and must not be
// hidden by a quiet fall-back to IPv4 alone.
bool HostHasNoIpv6(const boost::system::error_code& ec) {
  return ec.category() == boost::system::system_category() &&
         (ec.value() == EAFNOSUPPORT || ec.value() == EADDRNOTAVAIL);
}

}  // namespace

Result<void> OpenListener(asio::io_context& ioc, tcp::acceptor& acceptor, std::string_view address) {
  const auto parts = SplitListenAddress(address);
  if (!parts) return Forward(parts);
  const auto port = ListenPort(address, parts->second);
  if (!port) return Forward(port);
  const auto endpoint = ResolveHost(ioc, parts->first, *port);
  if (!endpoint) return Forward(endpoint);
  if (*endpoint) return OpenAt(acceptor, **endpoint, address);
  boost::system::error_code dual_error;
  const auto dual = OpenAt(acceptor, tcp::endpoint(tcp::v6(), *port), address, &dual_error);
  if (dual || !HostHasNoIpv6(dual_error)) return dual;
  return OpenAt(acceptor, tcp::endpoint(tcp::v4(), *port), address);
}

}  // namespace tz61
