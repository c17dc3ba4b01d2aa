#include "http_client/http_target.hpp"

#include <optional>
#include <string>

#include <gtest/gtest.h>
#include <boost/url/parse.hpp>

namespace tz61 {
namespace {

namespace urls = boost::urls;

// The target of `text`, which must parse as a URI.
Result<Target> TargetOfText(const std::string& text) {
  const auto url = urls::parse_uri(text);
  EXPECT_TRUE(url.has_value()) << text;
  if (!url) return Fail("not a URI");
  return TargetOf(*url);
}

TEST(TargetOf, WhatARequestNeedsOfAnHttpUrl) {
  const struct {
    std::string url;
    std::string host;
    uint16_t port;
    std::string host_header;
    std::string origin_form;
    std::string absolute_form;
  } cases[] = {
      {"http://explorer.invalid/api/registry/.meta", "explorer.invalid", 80, "explorer.invalid", "/api/registry/.meta",
       "http://explorer.invalid/api/registry/.meta"},
      // The name is looked up in lower case; the Host header keeps it as written.
      {"http://Explorer.INVALID:8042/x", "explorer.invalid", 8042, "Explorer.INVALID:8042", "/x",
       "http://Explorer.INVALID:8042/x"},
      {"HTTP://h.invalid/x", "h.invalid", 80, "h.invalid", "/x", "http://h.invalid/x"},
      // No path: the origin form is "/".
      {"http://127.0.0.1:8080", "127.0.0.1", 8080, "127.0.0.1:8080", "/", "http://127.0.0.1:8080/"},
      {"http://h.invalid?x=1", "h.invalid", 80, "h.invalid", "/?x=1", "http://h.invalid/?x=1"},
      // The query goes with the path; the fragment and the credentials stay behind.
      {"http://h.invalid/a/b?x=1&y=%20#frag", "h.invalid", 80, "h.invalid", "/a/b?x=1&y=%20",
       "http://h.invalid/a/b?x=1&y=%20"},
      {"http://user:secret@h.invalid:81/p", "h.invalid", 81, "h.invalid:81", "/p", "http://h.invalid:81/p"},
      // The path as it was encoded.
      {"http://h.invalid/a%2Fb%20c/", "h.invalid", 80, "h.invalid", "/a%2Fb%20c/", "http://h.invalid/a%2Fb%20c/"},
      // IPv6 literals: the host without brackets, the Host header with them.
      {"http://[fd61:7a36:a::1]:8080/x", "fd61:7a36:a::1", 8080, "[fd61:7a36:a::1]:8080", "/x",
       "http://[fd61:7a36:a::1]:8080/x"},
      {"http://[::1]/", "::1", 80, "[::1]", "/", "http://[::1]/"},
      {"http://[::ffff:127.0.0.1]:1/", "::ffff:127.0.0.1", 1, "[::ffff:127.0.0.1]:1", "/",
       "http://[::ffff:127.0.0.1]:1/"},
      // "host:" without digits is port 80, and the colon is not sent.
      {"http://h.invalid:/x", "h.invalid", 80, "h.invalid", "/x", "http://h.invalid/x"},
      {"http://[::1]:/x", "::1", 80, "[::1]", "/x", "http://[::1]/x"},
      {"http://h.invalid:65535/", "h.invalid", 65535, "h.invalid:65535", "/", "http://h.invalid:65535/"},
      // An explicit port 80 is kept in the Host header as written.
      {"http://h.invalid:80/", "h.invalid", 80, "h.invalid:80", "/", "http://h.invalid:80/"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<Target> got = TargetOfText(c.url);
    ASSERT_TRUE(got.has_value()) << got.error().message;
    EXPECT_EQ(got->host, c.host);
    EXPECT_EQ(got->port, c.port);
    EXPECT_EQ(got->host_header, c.host_header);
    EXPECT_EQ(got->origin_form, c.origin_form);
    EXPECT_EQ(got->absolute_form, c.absolute_form);
  }
}

TEST(TargetOf, FailsForOtherSchemesNoHostAndBadPorts) {
  const struct {
    std::string url;
    std::string error;
  } cases[] = {
      {"https://h.invalid/", "unsupported scheme \"https\""},
      {"ftp://h.invalid/registry.json", "unsupported scheme \"ftp\""},
      {"file:///etc/passwd", "unsupported scheme \"file\""},
      {"mailto:someone@h.invalid", "unsupported scheme \"mailto\""},
      {"http:/just/a/path", "no host in the URL"},
      {"http:///path", "no host in the URL"},
      {"http://:8080/path", "no host in the URL"},
      {"http://user@:8080/", "no host in the URL"},
      {"http://[v1.x]/", "unsupported host \"[v1.x]\""},
      {"http://h.invalid:0/", "bad port \"0\""},
      {"http://h.invalid:65536/", "bad port \"65536\""},
      {"http://h.invalid:99999/", "bad port \"99999\""},
      {"http://h.invalid:123456789012/", "bad port \"123456789012\""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    const Result<Target> got = TargetOfText(c.url);
    ASSERT_FALSE(got.has_value()) << got->absolute_form;
    EXPECT_EQ(got.error().message, c.error);
  }
}

TEST(HostForms, BracketsAndAddressLiterals) {
  const struct {
    std::string text;
    std::string stripped;
    std::optional<std::string> address;  // nothing: not an IP literal
  } cases[] = {
      {"[::1]", "::1", "::1"},
      {"::1", "::1", "::1"},
      {"[fd61:7a36:a::1]", "fd61:7a36:a::1", "fd61:7a36:a::1"},
      {"127.0.0.1", "127.0.0.1", "127.0.0.1"},
      {"[127.0.0.1]", "127.0.0.1", "127.0.0.1"},
      {"explorer.invalid", "explorer.invalid", std::nullopt},
      {"[explorer.invalid]", "explorer.invalid", std::nullopt},
      {"[", "[", std::nullopt},
      {"[]", "", std::nullopt},
      {"[::1", "[::1", std::nullopt},
      {"::1]", "::1]", std::nullopt},
      {"", "", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(StripBrackets(c.text), c.stripped);
    const auto address = ParseAddress(c.text);
    EXPECT_EQ(address ? std::optional<std::string>(address->to_string()) : std::nullopt, c.address);
  }
}

}  // namespace
}  // namespace tz61
