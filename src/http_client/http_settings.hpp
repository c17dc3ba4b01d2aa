#pragma once
// The settings of the HTTP client.

#include <chrono>
#include <cstddef>
#include <string>
#include <vector>

#include "http_client/resolver.hpp"
#include "http_wire/message_reader.hpp"

namespace tz61 {

struct HttpSettings {
  // Connecting to one endpoint, all its addresses tried in turn (the two
  // families alternating).
  std::chrono::milliseconds connect_timeout = std::chrono::seconds(30);
  // The next address is tried this long after the one before it while that
  // one still tries (at once when it failed), and at most this many attempts
  // are under way at once: the oldest gives way to the next address.
  std::chrono::milliseconds connect_stagger = std::chrono::milliseconds(250);
  size_t connect_attempts = 4;
  // The whole GET: lookups, connecting, every request of a redirect chain,
  // the answers and the body.
  std::chrono::milliseconds timeout = std::chrono::seconds(20);
  // A kept-alive connection is closed after this long unused.
  std::chrono::milliseconds max_idle = std::chrono::seconds(90);
  // Idle connections kept: for the endpoints of the last own_kept GETs (their
  // chains' first hops), and for at most others_kept other endpoints (where
  // redirects led), the least recently used of those going first.
  size_t own_kept = 2;
  size_t others_kept = 2;
  // What a connection holds of an answer's bytes that are not taken yet: the
  // header blocks (an answer's with its interim answers'), a chunk-size line
  // or trailer field, the trailer section.
  ReadBudget budget;
  // Redirects followed in one chain; one more redirect answer fails.
  int max_redirects = 9;
  // A longer body (after gzip decoding) makes the read fail.
  size_t body_limit = size_t{16} << 20;
  // "host:port:address" entries that stand in for name resolution.
  std::vector<std::string> resolve;
  // Runs on a short-lived thread of its own for each lookup; when the time is
  // up first, the GET fails and a later GET of the name joins the lookup
  // still under way.
  Lookup lookup = SystemLookup;
};

}  // namespace tz61
