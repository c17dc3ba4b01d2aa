#pragma once
// The metrics endpoint: an asynchronous HTTP/1.x server on the bind address
// whose router answers exactly "/metrics" with the default registry, 301 for
// unclean paths and 404 for everything else.

#include <chrono>
#include <cstddef>
#include <memory>
#include <string>

#include "service/registry.hpp"
#include "service/result.hpp"

namespace tz61 {

// --- Interface ---

struct ServerSettings {
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);   // a whole request
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);  // a whole response
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);   // kept-alive, between requests
  size_t max_header_bytes = 64 * 1024;
};

class MetricsServer {
 public:
  virtual ~MetricsServer() = default;
  // Opens the listener on the bind address and serves until Shutdown. Returns
  // success when the server was closed by Shutdown, the error otherwise (for
  // example an address in use or a malformed address).
  virtual Result<void> Serve() = 0;
  // Stops accepting, closes idle connections and lets busy ones finish within
  // `grace`. Thread-safe; also works before Serve has opened the listener.
  virtual void Shutdown(std::chrono::nanoseconds grace) = 0;
};

// Makes the server and the metrics handler, whose two metrics (scrape counter
// by code, in-flight gauge) it registers in `registry`.
Result<std::unique_ptr<MetricsServer>> MakeMetricsServer(std::string bind_address, MetricsRegistry& registry,
                                                         ServerSettings settings = {});

// The clean form of a request path: "/" for empty, a leading "/", single
// slashes, "." and ".." resolved, a trailing "/" kept.
std::string CleanPath(std::string_view path);

}  // namespace tz61
