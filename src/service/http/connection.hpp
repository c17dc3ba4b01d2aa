#pragma once
// One accepted connection of the endpoint's server and the conversation on
// it: wait for a request's first bytes, read the request through the
// connection's MessageReader (its body read and dropped as it arrives), hand
// it to the router, write the answer, and after the last answer close in
// stages (the send side first, then what the client still sends is read for
// a moment and a bounded amount), so that the client gets the answer rather
// than a reset. A connection has one deadline at a time, a time of the
// settings' clock: the read time-out of a request, the write time-out of an
// answer, the idle time-out between requests, or the moment of the close in
// stages. The server's sweep closes it once that has passed.
//
// A connection lives on the I/O thread whose executor its socket has, and is
// touched only there: not thread-safe.

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/beast/core/error.hpp>
#include <boost/beast/http/message.hpp>
#include <boost/beast/http/status.hpp>

#include <chrono>
#include <optional>
#include <string>

#include "http_wire/message_reader.hpp"
#include "service/http/router.hpp"
#include "service/http/server_life.hpp"
#include "service/http/server_settings.hpp"
#include "service/util/clock.hpp"

namespace tz61 {

// The longest the close in stages goes on reading after the last answer
// (the read time-out, when that is shorter).
inline constexpr std::chrono::nanoseconds kLingerTime = std::chrono::seconds(1);

// What the connections of one server share; fixed while it serves.
struct ConnectionContext {
  const Router& router;
  const ServerSettings& settings;  // the time-outs and the body limit
  const Clock& clock;              // the settings' clock
  const ReadBudget& budget;        // of each connection's reader
  const ServerLife& life;          // once stopping: no further request, no keep-alive
};

class Connection {
 public:
  // `deadline`: that of the first request, whose read time-out runs from the
  // accept.
  Connection(boost::asio::ip::tcp::socket socket, const ConnectionContext& context, MonoTime deadline);
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Serves the requests of the connection until the client closes or a
  // request or answer fails, the connection is closed (Close), or the server
  // stops; a request that cannot be read is answered (400, 413, 431 or 501)
  // and the connection closed in stages. A client that pipelines is answered
  // a few requests at a time, between the turns of the thread's other
  // connections. Makes the socket non-blocking. May throw what the router
  // or the allocator throws.
  boost::asio::awaitable<void> Converse();

  // Closes the socket at once; the conversation ends at its next step. Later
  // calls do nothing.
  void Close();

  MonoTime deadline() const { return deadline_; }
  // Waiting for a request's first bytes: a stop closes the connection at once.
  bool idle() const { return idle_; }

 private:
  boost::asio::awaitable<bool> AwaitRequest(MessageReader& reader, bool first);
  boost::asio::awaitable<std::optional<HttpRequest>> ReadRequest(MessageReader& reader);
  boost::asio::awaitable<boost::beast::error_code> Continue(const boost::beast::http::request_header<>& header);
  boost::asio::awaitable<bool> Answer(const HttpRequest& request, std::string& head);
  boost::asio::awaitable<void> Refuse(boost::beast::http::status status);
  boost::asio::awaitable<void> CloseInStages();
  // Now on the settings' clock, plus `timeout`.
  MonoTime After(std::chrono::nanoseconds timeout) const { return context_.clock.Mono() + timeout; }

  boost::asio::ip::tcp::socket socket_;
  const ConnectionContext& context_;
  MonoTime deadline_;
  bool idle_ = true;
  bool closed_ = false;
};

}  // namespace tz61
