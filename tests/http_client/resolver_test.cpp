#include "http_client/resolver.hpp"

#include <atomic>
#include <chrono>
#include <exception>
#include <future>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <boost/asio/co_spawn.hpp>

#include "service/util/event_loop.hpp"

namespace tz61 {
namespace {

using namespace std::chrono_literals;
using boost::asio::ip::make_address;

// Runs one Resolve on the loop to its end.
Result<Addresses> ResolveOnce(EventLoop& loop, Resolver& resolver, const std::string& host, uint16_t port,
                              std::chrono::milliseconds bound) {
  std::optional<Result<Addresses>> out;
  boost::asio::co_spawn(loop.context(), resolver.Resolve(host, port, loop.clock().Mono() + bound),
                        [&out](std::exception_ptr, Result<Addresses> r) { out = std::move(r); });
  loop.RunUntil([&out] { return out.has_value(); });
  return std::move(*out);
}

TEST(Resolver, LiteralsAndResolveEntriesNeedNoLookup) {
  EventLoop loop;
  std::atomic<int> lookups{0};
  Resolver resolver(
      loop,
      {"explorer.invalid:8042:10.61.255.42", "v6.invalid:80:[fd61:7a36:a::1]", "bad", "zero.invalid:0:127.0.0.1",
       "other.invalid:81:127.0.0.2"},
      [&lookups](const std::string& host) -> Result<Addresses> {
        ++lookups;
        return Fail("lookup " + host + ": no such host");
      },
      1s);
  const struct {
    const char* host;
    uint16_t port;
    const char* address;  // "" when the lookup runs (and fails)
  } cases[] = {
      {"127.0.0.1", 80, "127.0.0.1"},
      {"fd61:7a36:a::1", 8080, "fd61:7a36:a::1"},
      {"explorer.invalid", 8042, "10.61.255.42"},
      {"EXPLORER.invalid", 8042, "10.61.255.42"},
      {"v6.invalid", 80, "fd61:7a36:a::1"},
      {"explorer.invalid", 8043, ""},  // the entry is for another port
      {"zero.invalid", 0, ""},         // port 0 names no destination
      {"other.invalid", 81, "127.0.0.2"},
  };
  int expected_lookups = 0;
  for (const auto& c : cases) {
    SCOPED_TRACE(c.host + std::string(":") + std::to_string(c.port));
    const auto got = ResolveOnce(loop, resolver, c.host, c.port, 1s);
    if (*c.address == '\0') {
      ++expected_lookups;
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, std::string("lookup ") + c.host + ": no such host");
    } else {
      ASSERT_TRUE(got.has_value()) << got.error().message;
      EXPECT_EQ(*got, Addresses{make_address(c.address)});
    }
  }
  EXPECT_EQ(lookups.load(), expected_lookups);
}

// A lookup still under way is joined by the next Resolve of the name; one of
// another name runs beside it.
TEST(Resolver, LookupUnderWayIsJoined) {
  EventLoop loop;
  std::promise<void> gate;
  std::shared_future<void> open = gate.get_future().share();
  std::atomic<int> started{0};
  {
    Resolver resolver(
        loop, {},
        [&started, open](const std::string&) -> Result<Addresses> {
          ++started;
          open.wait_for(10s);
          return Addresses{make_address("127.0.0.1")};
        },
        100ms);
    for (int i = 0; i < 3; ++i) {
      const auto got = ResolveOnce(loop, resolver, "held.invalid", 80, 100ms);
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, "lookup held.invalid: timed out after 100ms");
    }
    EXPECT_EQ(started.load(), 1);
    EXPECT_FALSE(ResolveOnce(loop, resolver, "other.invalid", 80, 100ms).has_value());
    EXPECT_EQ(started.load(), 2);
  }
  gate.set_value();  // the lookups end after their resolver is gone
}

}  // namespace
}  // namespace tz61
