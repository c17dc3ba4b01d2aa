/*
 * Checks the order in which InterleaveFamilies puts IPv4 and IPv6 addresses, by comparing its
 * result with a list written out for each case.
 */
#include "http_client/connect.hpp"

#include <string>
#include <vector>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

Addresses Parse(const std::vector<std::string>& texts) {
  Addresses out;
  // make_address throws on malformed text, so a mistyped address fails the test instead of
  // dropping out of the list.
  for (const auto& t : texts) out.push_back(boost::asio::ip::make_address(t));
  return out;
}

// Each family keeps its own order, and once one runs out the rest of the other follows: three IPv6
// addresses and then one IPv4 come out as IPv6, IPv4, IPv6, IPv6.
TEST(InterleaveFamilies, FamiliesTakeTurnsBeginningWithTheFamilyOfTheFirst) {
  const struct {
    const char* name;
    std::vector<std::string> given;
    std::vector<std::string> tried;
  } cases[] = {
      {"none", {}, {}},
      {"one family: its order kept",
       {"2001:db8::3", "2001:db8::1", "2001:db8::2"},
       {"2001:db8::3", "2001:db8::1", "2001:db8::2"}},
      {"IPv6 first, one IPv4 last",
       {"2001:db8::1", "2001:db8::2", "2001:db8::3", "192.0.2.1"},
       {"2001:db8::1", "192.0.2.1", "2001:db8::2", "2001:db8::3"}},
      {"IPv4 first, mixed",
       {"192.0.2.1", "2001:db8::1", "2001:db8::2", "192.0.2.2", "192.0.2.3", "2001:db8::3"},
       {"192.0.2.1", "2001:db8::1", "192.0.2.2", "2001:db8::2", "192.0.2.3", "2001:db8::3"}},
      {"the other family has more",
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"},
       {"2001:db8::1", "192.0.2.1", "192.0.2.2", "192.0.2.3"}},
      {"an IPv4-mapped address is IPv6",
       {"::ffff:192.0.2.9", "2001:db8::1", "192.0.2.1"},
       {"::ffff:192.0.2.9", "192.0.2.1", "2001:db8::1"}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    // Both sides go through Parse, so addresses are compared by value and position, not by
    // spelling.
    EXPECT_EQ(InterleaveFamilies(Parse(c.given)), Parse(c.tried));
  }
}

}  // namespace
}  // namespace tz61
