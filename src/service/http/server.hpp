#pragma once
// The HTTP/1.x server of the endpoint: listens on the bind address and hands
// every request to its router, with read, write and idle time-outs and an
// orderly shutdown. What one client costs stays bounded: a request's body is
// read and dropped as it arrives (the router gets the header with an empty
// body), a client that pipelines is answered a few requests at a time between
// the other connections' turns, and a connection is closed in stages (the
// send side first, then what the client still sends is read for a moment) so
// that the client gets the last answer rather than a reset. Requests whose
// framing HTTP/1.1 refuses (no Host or two, a Transfer-Encoding other than a
// final chunked) are answered 400 or 501 and the connection closed.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/http/router.hpp"
#include "service/http/server_settings.hpp"
#include "service/util/result.hpp"

namespace tz61 {

class HttpServer {
 public:
  virtual ~HttpServer() = default;
  // Opens the listener on the bind address and serves until Shutdown. Returns
  // success when the server was closed by Shutdown (also when Shutdown came
  // before the listener was open), the error otherwise (an address in use, a
  // malformed address, a host name that does not resolve). Returns only after
  // every connection has ended. Call it once.
  virtual Result<void> Serve() = 0;
  // Stops accepting, closes idle connections at once and lets busy ones finish
  // their response; returns when all have ended or, at the latest, when
  // `grace` has passed on the settings' clock, after closing the ones left.
  // Thread-safe; also works before Serve has opened the listener. Later calls
  // do nothing more.
  virtual void Shutdown(std::chrono::nanoseconds grace) = 0;
  // The port being listened on; waits up to `wait` (real time) for Serve to
  // open the listener. 0 when it is not listening (not yet, failed or shut
  // down).
  virtual uint16_t Port(std::chrono::nanoseconds wait = std::chrono::seconds(5)) = 0;
};

// Makes the server; the bind address is only looked at by Serve.
std::unique_ptr<HttpServer> MakeHttpServer(std::string bind_address, Router router, ServerSettings settings = {});

}  // namespace tz61
