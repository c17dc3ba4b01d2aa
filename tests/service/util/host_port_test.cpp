/*
 * Runs two tables of texts through the address splitter and the port parser and compares each
 * result with its row. The splitter judges form alone and hands the port on as text, so
 * "name:http" splits well, while the parser refuses "http". An empty port passes the split too,
 * and the parser then takes it as 0 for a listener only.
 */
#include "service/util/host_port.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>

namespace tz61 {
namespace {

TEST(SplitHostPort, FormsAndFailures) {
  const struct {
    const char* text;
    const char* host;  // nullptr: fails
    const char* port;
    // Kept apart because the host comes back without its brackets: "[::1]:8080" gives "::1" and
    // true.
    bool bracketed;
    // Compared in full, but only in rows that fail; elsewhere "" is a filler.
    const char* error;
  } cases[] = {
      {"127.0.0.1:53", "127.0.0.1", "53", false, ""},
      {"[::1]:8080", "::1", "8080", true, ""},
      {"[fd61:7a36:a::1]:53", "fd61:7a36:a::1", "53", true, ""},
      {":9100", "", "9100", false, ""},
      {"localhost:", "localhost", "", false, ""},
      {"[::1]:", "::1", "", true, ""},
      {"name:http", "name", "http", false, ""},
      {"127.0.0.1", nullptr, "", false, "missing port in address"},
      {"::1:53", nullptr, "", false, "too many colons in address"},
      {"[::1]", nullptr, "", false, "missing port in address"},
      {"[::1", nullptr, "", false, "missing ']' in address"},
      {"[::1]x:53", nullptr, "", false, "missing port in address"},
      {"[::1]::53", nullptr, "", false, "too many colons in address"},
      {"[a[b]:53", nullptr, "", false, "unexpected '[' in address"},
      {"a[b:53", nullptr, "", false, "unexpected '[' in address"},
      {"a]b:53", nullptr, "", false, "unexpected ']' in address"},
      {"", nullptr, "", false, "missing port in address"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    const auto got = SplitHostPort(c.text);
    if (c.host == nullptr) {
      // ASSERT leaves the whole test, so the rows after a wrong success are not run.
      ASSERT_FALSE(got.has_value());
      EXPECT_EQ(got.error().message, c.error);
      continue;
    }
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->bracketed, c.bracketed);
  }
}

TEST(ParsePort, DestinationsRefusePortZeroListenersTakeItForAnyFreePort) {
  const struct {
    const char* text;
    std::optional<uint16_t> destination;
    // Differs from destination only where the value is 0. Length counts as well as value: "00000"
    // is taken, "000080" refused although it would be 80.
    std::optional<uint16_t> listen;
  } cases[] = {
      {"53", 53, 53},
      {"1", 1, 1},
      {"65535", 65535, 65535},
      {"080", 80, 80},
      {"0", std::nullopt, 0},
      {"00000", std::nullopt, 0},
      {"", std::nullopt, 0},
      {"65536", std::nullopt, std::nullopt},
      {"000080", std::nullopt, std::nullopt},
      {"99999", std::nullopt, std::nullopt},
      {"-1", std::nullopt, std::nullopt},
      {"+53", std::nullopt, std::nullopt},
      {" 53", std::nullopt, std::nullopt},
      {"53 ", std::nullopt, std::nullopt},
      {"http", std::nullopt, std::nullopt},
      {"0x35", std::nullopt, std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ParsePort(c.text, PortUse::kDestination), c.destination);
    EXPECT_EQ(ParsePort(c.text, PortUse::kListen), c.listen);
  }
}

}  // namespace
}  // namespace tz61
