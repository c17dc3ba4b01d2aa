#pragma once
// The settings of the endpoint's server: its time-outs and the clock they
// follow, its limits on what a request may hold, and its I/O threads. Read by
// the server and by each of its connections.

#include <chrono>
#include <cstddef>

#include "service/util/clock.hpp"

namespace tz61 {

struct ServerSettings {
  std::chrono::nanoseconds read_timeout = std::chrono::seconds(15);   // a whole request, header and body
  std::chrono::nanoseconds write_timeout = std::chrono::seconds(15);  // a whole response
  std::chrono::nanoseconds idle_timeout = std::chrono::seconds(60);  // kept-alive, until the next request's first bytes
  size_t max_header_bytes = 64 * 1024;                               // larger: 431 and the connection closed
  size_t max_body_bytes = 1024 * 1024;  // read and dropped; larger: 413 and the connection closed
  int threads = 2;                      // threads that run the I/O, Serve's own included
  // What the read, write, idle and shutdown time-outs follow: a connection's
  // deadline and the shutdown's grace are times of its Mono(), and Shutdown
  // waits on it. The sweep that closes connections past their deadline looks
  // at it a few times per shortest time-out of real time, so with a
  // hand-driven clock a deadline passes within that much real time once the
  // clock has passed it. Null is the real clock.
  const Clock* clock = &RealClock();
};

}  // namespace tz61
