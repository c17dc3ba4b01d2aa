#pragma once
// Opening the listener of a bind address: "host:port", ":port" (all
// interfaces), "[v6]:port", a host name or a service name; "" is port 80 on
// all interfaces. Error texts name the address and the step that failed.

#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>

#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

// Opens, binds and listens. All interfaces means the dual-stack [::], or
// 0.0.0.0 where the host has no IPv6 (no IPv6 sockets, or no IPv6 address
// to bind); any other failure of [::] is the error. A host name resolves to
// its first IPv4 address, else its first address.
Result<void> OpenListener(boost::asio::io_context& ioc, boost::asio::ip::tcp::acceptor& acceptor,
                          std::string_view address);

}  // namespace tz61
