#include "http_client/proxy.hpp"

#include <cstdint>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

TEST(BypassesProxy, EntriesOfTheList) {
  const struct {
    const char* list;
    const char* host;
    uint16_t port;
    bool bypass;
  } cases[] = {
      {"", "example.org", 80, false},
      {"*", "example.org", 80, true},
      {"a.invalid, *", "10.1.2.3", 80, true},
      // Names cover themselves and the names below them, in any ASCII case.
      {"example.org", "example.org", 80, true},
      {"example.org", "www.Example.ORG", 80, true},
      {"Example.Org", "example.org.", 80, true},
      {"example.org", "badexample.org", 80, false},
      {"example.org", "example.org.evil", 80, false},
      {".example.org", "www.example.org", 80, true},
      {".example.org", "example.org", 80, true},
      {"*.example.org", "a.b.example.org", 80, true},
      {"registry.tz61", "explorer.registry.tz61", 8042, true},
      {" a.invalid ,registry.tz61 ", "explorer.registry.tz61", 8042, true},
      // IP literals compare as addresses, never as names.
      {"127.0.0.1", "127.0.0.1", 80, true},
      {"127.0.0.1", "127.0.0.2", 80, false},
      {"::1", "::1", 80, true},
      {"[::1]", "::1", 80, true},
      {"fd61:7a36:a::1", "fd61:7a36:a:0:0:0:0:1", 80, true},
      {"0.0.1", "127.0.0.1", 80, false},
      {"1", "10.61.0.1", 80, false},
      // CIDR ranges hold IP literals.
      {"10.0.0.0/8", "10.61.0.53", 53, true},
      {"10.0.0.0/8", "11.0.0.1", 80, false},
      {"10.61.0.0/16", "10.61.255.255", 80, true},
      {"10.61.0.0/17", "10.61.128.1", 80, false},
      {"fd61:7a36::/32", "fd61:7a36:a::1", 8080, true},
      {"fd61:7a36::/32", "fd61:7a37::1", 8080, false},
      {"0.0.0.0/0", "192.0.2.1", 80, true},
      {"10.0.0.0/8", "ten.example", 80, false},
      {"10.0.0.0/x", "10.0.0.1", 80, false},
      {"10.0.0.0/8", "::ffff:10.0.0.1", 80, false},
      // A port narrows an entry to that port.
      {"example.org:8080", "example.org", 8080, true},
      {"example.org:8080", "example.org", 80, false},
      {"127.0.0.1:8080", "127.0.0.1", 8080, true},
      {"[::1]:8080", "::1", 80, false},
  };
  for (const auto& c : cases) {
    EXPECT_EQ(BypassesProxy(c.list, c.host, c.port), c.bypass) << '"' << c.list << "\" for " << c.host << ':' << c.port;
  }
}

TEST(ParseProxy, SettingsAndTheirFailures) {
  const struct {
    const char* text;
    const char* host;  // "" when it fails
    uint16_t port;
    const char* authorization;
  } cases[] = {
      {"127.0.0.1:3128", "127.0.0.1", 3128, ""},
      {"http://proxy.example:8080/", "proxy.example", 8080, ""},
      {"http://[::1]:3128", "::1", 3128, ""},
      {"http://proxy.example", "proxy.example", 80, ""},
      {"http://user:pa%20ss@127.0.0.1:3128", "127.0.0.1", 3128, "Basic dXNlcjpwYSBzcw=="},
      {"socks5://127.0.0.1:1080", "", 0, ""},
      {"https://127.0.0.1:3128", "", 0, ""},
      {"http://", "", 0, ""},
      {"http://127.0.0.1:0", "", 0, ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = ParseProxy(c.text);
    if (*c.host == '\0') {
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message.rfind(std::string("proxy \"") + c.text + "\": ", 0), 0u) << got.error().message;
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->hop.host, c.host);
    EXPECT_EQ(got->hop.port, c.port);
    EXPECT_EQ(got->authorization, c.authorization);
  }
}

}  // namespace
}  // namespace tz61
