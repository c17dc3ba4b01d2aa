#pragma once
// Opening the listener of a bind address: "host:port", ":port" (all
// interfaces), "[v6]:port", a host name or a service name; "" is port 80 on
// all interfaces. Error texts name the address and the step that failed.

// g++ 12 sees Asio's scheduler count work through a thread pointer that may be
// null, once its reactor is inlined; Asio checks the pointer before.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wnull-dereference"
#include <boost/asio/io_context.hpp>
#include <boost/asio/ip/tcp.hpp>
#pragma GCC diagnostic pop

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
