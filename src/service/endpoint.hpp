#pragma once
// The metrics endpoint: an asynchronous HTTP/1.x server on the bind address
// whose router answers exactly "/metrics" with the default registry, 301 for
// unclean paths and 404 for everything else.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "service/registry.hpp"
#include "service/result.hpp"

namespace tz61 {

// --- Interface ---

struct ServerSettings {
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);   // a whole request, header and body
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);  // a whole response
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);   // kept-alive, until the next request's first bytes
  size_t max_header_bytes = 64 * 1024;                                // larger: 431 and the connection closed
  size_t max_body_bytes = 1024 * 1024;                                // larger: 413 and the connection closed
  int threads = 2;                                                    // threads that run the I/O, Serve's own included
};

class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  // Opens the listener on the bind address and serves until Shutdown. Returns
  // success when the server was closed by Shutdown (also when Shutdown came
  // before the listener was open), the error otherwise (an address in use, a
  // malformed address, a host name that does not resolve). Returns only after
  // every connection has ended. Call it once.
  virtual Result<void> Serve() = 0;
  // Stops accepting, closes idle connections at once and lets busy ones finish
  // their response; returns when all have ended or, at the latest, when
  // `grace` has passed, after closing the ones left. Thread-safe; also works
  // before Serve has opened the listener. Later calls do nothing more.
  virtual void Shutdown(std::chrono::nanoseconds grace) = 0;
  // The port being listened on; waits up to `wait` for Serve to open the
  // listener. 0 when it is not listening (not yet, failed or shut down).
  virtual uint16_t Port(std::chrono::nanoseconds wait = std::chrono::seconds(5)) = 0;
};

// Makes the server and the metrics handler, whose two metrics (scrape counter
// by code, in-flight gauge) it registers in `registry`; fails when the
// registry refuses them. The bind address is only looked at by Serve.
Result<std::unique_ptr<MetricsServer>> MakeMetricsServer(std::string bind_address, MetricsRegistry& registry,
                                                         ServerSettings settings = {});

// The clean form of a request path: "/" for empty, a leading "/", single
// slashes, "." and ".." resolved, a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace tz61
