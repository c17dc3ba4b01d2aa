// The shipped systemd unit lets the service reach every peer it has built in:
// its IPAddressAllow= list must cover each server of the table, both registry
// endpoints and the ranges where the documentation puts a scraping Prometheus.
// The kernel drops everything else without a word, so a range that is one
// digit short shows up only as servers that never answer.

#include <arpa/inet.h>
#include <gtest/gtest.h>

#include <array>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <vector>

#include "dns/registry/commit.hpp"
#include "dns/servers.hpp"
#include "service/util/text.hpp"

namespace tz61 {
namespace {

// An address range as systemd reads it: an address and a prefix length.
struct Range {
  int family = 0;  // AF_INET or AF_INET6
  std::array<unsigned char, 16> bytes{};
  unsigned bits = 0;

  bool Contains(const Range& inner) const {
    if (inner.family != family || inner.bits < bits) return false;
    for (unsigned i = 0; i < bits; ++i) {
      const unsigned mask = 0x80u >> (i % 8);
      if ((bytes[i / 8] & mask) != (inner.bytes[i / 8] & mask)) return false;
    }
    return true;
  }
};

std::optional<Range> ParseRange(std::string_view text) {
  Range r;
  std::string addr(text);
  std::optional<unsigned> bits;
  if (const size_t slash = text.find('/'); slash != std::string_view::npos) {
    addr = std::string(text.substr(0, slash));
    bits = ParseWhole<unsigned>(text.substr(slash + 1));
    if (!bits) return std::nullopt;
  }
  if (inet_pton(AF_INET, addr.c_str(), r.bytes.data()) == 1) {
    r.family = AF_INET;
    r.bits = bits.value_or(32);
    return r.bits <= 32 ? std::optional(r) : std::nullopt;
  }
  if (inet_pton(AF_INET6, addr.c_str(), r.bytes.data()) == 1) {
    r.family = AF_INET6;
    r.bits = bits.value_or(128);
    return r.bits <= 128 ? std::optional(r) : std::nullopt;
  }
  return std::nullopt;
}

// The ranges that the IPAddressAllow= lines of `unit` add up to: the words
// systemd knows stand for their ranges, and an empty assignment clears the
// list. An entry that is neither fails the test.
std::vector<Range> AllowedRanges(const std::string& unit) {
  std::vector<Range> allowed;
  std::istringstream lines(unit);
  std::string line;
  const std::string key = "IPAddressAllow=";
  while (std::getline(lines, line)) {
    const std::string_view text = TrimBlanks(line);
    if (!text.starts_with(key)) continue;
    const std::string_view value = TrimBlanks(text.substr(key.size()));
    if (value.empty()) allowed.clear();
    for (const std::string_view word : Split(value, ' ')) {
      if (word.empty()) continue;
      std::vector<std::string> ranges = {std::string(word)};
      if (word == "localhost") ranges = {"127.0.0.0/8", "::1/128"};
      if (word == "link-local") ranges = {"169.254.0.0/16", "fe80::/64"};
      if (word == "multicast") ranges = {"224.0.0.0/4", "ff00::/8"};
      if (word == "any") ranges = {"0.0.0.0/0", "::/0"};
      for (const std::string& r : ranges) {
        const auto range = ParseRange(r);
        EXPECT_TRUE(range) << "not an address range: " << r;
        if (range) allowed.push_back(*range);
      }
    }
  }
  return allowed;
}

bool Allowed(const std::vector<Range>& allowed, const Range& target) {
  for (const Range& r : allowed) {
    if (r.Contains(target)) return true;
  }
  return false;
}

// The host of "a.b.c.d:53", "[v6]:53" or "http://host:port/path".
std::string HostOf(std::string_view addr) {
  if (const size_t scheme = addr.find("://"); scheme != std::string_view::npos) {
    addr = addr.substr(scheme + 3);
    addr = addr.substr(0, addr.find('/'));
  }
  if (addr.starts_with('[')) return std::string(addr.substr(1, addr.find(']') - 1));
  return std::string(addr.substr(0, addr.rfind(':')));
}

std::string ReadFile(const std::string& path) {
  std::ifstream in(path);
  EXPECT_TRUE(in) << "cannot read " << path;
  std::ostringstream text;
  text << in.rdbuf();
  return text.str();
}

std::string SourceDir() {
  const char* dir = std::getenv("TZ61_SOURCE_DIR");
  return dir ? dir : ".";
}

// What must get through the filter as shipped: every server of the table, the
// registry master (an address literal), and the ranges in which the explorer's
// name resolves and a Prometheus scrapes without a drop-in: loopback and the
// whole overlay, 10.61.0.0/16 and fd61:7a36::/32.
std::vector<std::pair<std::string, std::string>> Peers() {
  std::vector<std::pair<std::string, std::string>> peers;
  for (const dns::DNSServer* row : dns::dns_servers()) peers.emplace_back(row->name, HostOf(row->addr));
  const dns::CommitEndpoints endpoints;
  peers.emplace_back("registry master", HostOf(endpoints.master_url));
  for (const char* range : {"127.0.0.0/8", "::1", "10.61.0.0/16", "fd61:7a36::/32"}) {
    peers.emplace_back("explorer and Prometheus range", range);
  }
  return peers;
}

TEST(UnitFile, AllowsEveryBuiltInPeerAndTheDocumentedRanges) {
  const std::string unit = ReadFile(SourceDir() + "/deploy/tz61-stats.service");
  ASSERT_NE(unit.find("\nIPAddressDeny=any\n"), std::string::npos) << "the list matters only beside IPAddressDeny=any";
  const std::vector<Range> allowed = AllowedRanges(unit);
  ASSERT_FALSE(allowed.empty());
  const auto peers = Peers();
  ASSERT_EQ(peers.size(), dns::dns_servers().size() + 5);
  for (const auto& [what, host] : peers) {
    const auto target = ParseRange(host);
    ASSERT_TRUE(target) << what << ": " << host;
    EXPECT_TRUE(Allowed(allowed, *target)) << what << " " << host << " lies outside IPAddressAllow=";
  }
  // Nothing beyond the overlay and loopback: a public address stays out.
  for (const char* outside : {"10.62.0.1", "192.0.2.10", "fd61:7a37::1", "2001:db8::1"}) {
    EXPECT_FALSE(Allowed(allowed, *ParseRange(outside))) << outside;
  }
}

// The drop-in example adds its addresses to the unit's own list.
TEST(UnitFile, PrometheusDropInAddsToTheList) {
  const std::string unit = ReadFile(SourceDir() + "/deploy/tz61-stats.service");
  const std::string dropin = ReadFile(SourceDir() + "/deploy/systemd/allow-prometheus.conf");
  const std::vector<Range> allowed = AllowedRanges(unit + "\n" + dropin);
  for (const char* host : {"192.0.2.10", "2001:db8:10::9", "fd61:7a36:e::1", "10.61.0.53"}) {
    EXPECT_TRUE(Allowed(allowed, *ParseRange(host))) << host;
  }
}

TEST(UnitFile, RangeReading) {
  struct Case {
    std::string unit;
    std::string host;
    bool allowed;
  };
  const std::vector<Case> cases = {
      {"IPAddressAllow=fd61:7a36::/48\n", "fd61:7a36:a::1", false},
      {"IPAddressAllow=fd61:7a36::/32\n", "fd61:7a36:a::1", true},
      {"IPAddressAllow=10.61.0.0/16\nIPAddressAllow=\n", "10.61.0.53", false},
      {"IPAddressAllow=localhost\n", "127.0.0.53", true},
      {"IPAddressAllow=localhost\n", "::1", true},
      {"  IPAddressAllow=10.61.0.0/16 fd61:7a36::/32\n", "fd61:7a36:ffff::1", true},
      {"IPAddressAllow=10.61.0.1\n", "10.61.0.2", false},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(Allowed(AllowedRanges(c.unit), *ParseRange(c.host)), c.allowed) << c.unit << c.host;
  }
}

}  // namespace
}  // namespace tz61
