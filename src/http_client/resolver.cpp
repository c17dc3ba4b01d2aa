#include "http_client/resolver.hpp"

#include <netdb.h>
#include <sys/socket.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <mutex>
#include <string_view>
#include <thread>
#include <utility>

#include <boost/asio/as_tuple.hpp>
#include <boost/asio/post.hpp>
#include <boost/asio/use_awaitable.hpp>

#include "http_client/http_target.hpp"
#include "service/util/duration.hpp"
#include "service/util/text.hpp"

namespace tz61 {

namespace asio = boost::asio;

namespace {

// Appends an address unless it is there already.
void Add(Addresses& list, const asio::ip::address& a) {
  if (std::find(list.begin(), list.end(), a) == list.end()) list.push_back(a);
}

}  // namespace

// One lookup on a thread of its own. The thread fills in the result and wakes
// the waiting requests through the loop, unless the client has gone.
struct Resolver::LookupState {
  std::mutex mutex;
  bool done = false;
  bool abandoned = false;  // the client has gone: post nothing more
  Result<Addresses> result = Fail("lookup not finished");
  std::vector<std::weak_ptr<LoopTimer>> waiters;  // touched on the loop only
};

Result<Addresses> SystemLookup(const std::string& host) {
  addrinfo hints{};
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  addrinfo* found = nullptr;
  const int rc = ::getaddrinfo(host.c_str(), nullptr, &hints, &found);
  if (rc != 0) {
    const std::string why = rc == EAI_SYSTEM ? std::string(std::strerror(errno)) : std::string(gai_strerror(rc));
    return Fail("lookup " + host + ": " + LowerFirstLetter(why));
  }
  Addresses out;
  for (const addrinfo* a = found; a != nullptr; a = a->ai_next) {
    if (a->ai_family == AF_INET) {
      const auto* sa = reinterpret_cast<const sockaddr_in*>(a->ai_addr);
      asio::ip::address_v4::bytes_type b;
      std::memcpy(b.data(), &sa->sin_addr, b.size());
      Add(out, asio::ip::address_v4(b));
    } else if (a->ai_family == AF_INET6) {
      const auto* sa = reinterpret_cast<const sockaddr_in6*>(a->ai_addr);
      asio::ip::address_v6::bytes_type b;
      std::memcpy(b.data(), &sa->sin6_addr, b.size());
      Add(out, asio::ip::address_v6(b, sa->sin6_scope_id));
    }
  }
  ::freeaddrinfo(found);
  if (out.empty()) return Fail("lookup " + host + ": no address");
  return out;
}

Resolver::Resolver(EventLoop& loop, std::vector<std::string> resolve, Lookup lookup, std::chrono::milliseconds timeout)
    : loop_(loop), resolve_(std::move(resolve)), lookup_(std::move(lookup)), timeout_(timeout) {}

Resolver::~Resolver() {
  for (auto& [host, state] : lookups_) {
    std::lock_guard lock(state->mutex);
    state->abandoned = true;
  }
}

asio::awaitable<Result<Addresses>> Resolver::Resolve(const std::string& host, uint16_t port, MonoTime deadline) {
  if (auto ip = ParseAddress(host)) co_return Addresses{*ip};
  for (const std::string& entry : resolve_) {
    // "name:port:address", the address possibly bracketed.
    const size_t first = entry.find(':');
    if (first == std::string::npos) continue;
    const size_t second = entry.find(':', first + 1);
    if (second == std::string::npos) continue;
    if (!EqualsIgnoringAsciiCase(std::string_view(entry).substr(0, first), host)) continue;
    if (ParsePort(std::string_view(entry).substr(first + 1, second - first - 1)) != port) continue;
    if (auto ip = ParseAddress(std::string_view(entry).substr(second + 1))) co_return Addresses{*ip};
  }

  std::erase_if(lookups_, [](const auto& entry) {
    std::lock_guard lock(entry.second->mutex);
    return entry.second->done;
  });
  auto timer = std::make_shared<LoopTimer>(loop_);
  timer->ExpiresAt(deadline);
  std::shared_ptr<LookupState>& state = lookups_[host];
  if (!state) {
    state = std::make_shared<LookupState>();
    std::thread([state, lookup = lookup_, host, executor = loop_.context().get_executor()] {
      auto result = lookup ? lookup(host) : SystemLookup(host);
      std::lock_guard lock(state->mutex);
      state->result = std::move(result);
      state->done = true;
      if (state->abandoned) return;
      asio::post(executor, [state] {
        for (const auto& waiter : state->waiters) {
          if (auto waiting = waiter.lock()) waiting->Cancel();
        }
        state->waiters.clear();
      });
    }).detach();
  }
  const std::shared_ptr<LookupState> joined = state;  // the map may change while this waits
  std::erase_if(joined->waiters, [](const auto& waiter) { return waiter.expired(); });
  joined->waiters.push_back(timer);

  co_await timer->AsyncWait(asio::as_tuple(asio::use_awaitable));
  std::lock_guard lock(joined->mutex);
  if (!joined->done) co_return Fail("lookup " + host + ": timed out after " + FormatDuration(timeout_));
  co_return joined->result;
}

}  // namespace tz61
