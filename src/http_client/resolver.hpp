#pragma once
// The resolver of the HTTP client: a host's addresses from an IP literal, an
// entry of the "resolve" setting, or a blocking lookup (the system resolver by
// default) on a short-lived thread of its own, bounded by the request's
// deadline. A lookup of a name still under way is joined, never started
// again: at most one lookup thread per name, however long the resolver stays
// silent.

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include <boost/asio/awaitable.hpp>
#include <boost/asio/ip/address.hpp>

#include "service/util/event_loop.hpp"
#include "service/util/result.hpp"

namespace tz61 {

using Addresses = std::vector<boost::asio::ip::address>;

// A blocking name lookup: the addresses of `host`, or why there are none.
using Lookup = std::function<Result<Addresses>(const std::string& host)>;

// The system resolver (getaddrinfo); errors read "lookup <host>: <reason>".
Result<Addresses> SystemLookup(const std::string& host);

// Runs on the loop of `io`, which must outlive it; one caller at a time.
class Resolver {
 public:
  // `resolve` holds "host:port:address" entries that stand in for a lookup;
  // `timeout` is the request's, named in the error of a lookup cut short.
  Resolver(EventLoop& loop, std::vector<std::string> resolve, Lookup lookup, std::chrono::milliseconds timeout);
  // Lookups still under way are left to finish unobserved.
  ~Resolver();
  Resolver(const Resolver&) = delete;
  Resolver& operator=(const Resolver&) = delete;

  // The addresses of `host` (a name, or an IP literal without brackets) for
  // `port`; a lookup not done by `deadline` fails with
  // "lookup <host>: timed out after <timeout>" and goes on, for a later
  // Resolve of the name to join.
  boost::asio::awaitable<Result<Addresses>> Resolve(const std::string& host, uint16_t port, MonoTime deadline);

 private:
  struct LookupState;
  EventLoop& loop_;
  const std::vector<std::string> resolve_;
  const Lookup lookup_;
  const std::chrono::milliseconds timeout_;
  // The lookups started and not yet seen done, by name.
  std::map<std::string, std::shared_ptr<LookupState>> lookups_;
};

}  // namespace tz61
