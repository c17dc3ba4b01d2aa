#include "http_client/proxy.hpp"

#include <algorithm>
#include <array>
#include <cstdlib>
#include <optional>

#include <boost/url/parse.hpp>

#include "service/util/text.hpp"

namespace tz61 {
namespace {

namespace urls = boost::urls;
using boost::asio::ip::address;

// Whether `a` lies in the range of `prefix` bits of `net`.
bool InRange(const address& a, const address& net, unsigned prefix) {
  if (a.is_v4() != net.is_v4()) return false;
  std::array<unsigned char, 16> x{}, y{};
  size_t bytes = 0;
  if (a.is_v4()) {
    const auto ax = a.to_v4().to_bytes(), nx = net.to_v4().to_bytes();
    std::copy(ax.begin(), ax.end(), x.begin());
    std::copy(nx.begin(), nx.end(), y.begin());
    bytes = 4;
  } else {
    x = a.to_v6().to_bytes();
    y = net.to_v6().to_bytes();
    bytes = 16;
  }
  if (prefix > bytes * 8) return false;
  for (size_t i = 0; i < bytes && prefix > 0; ++i) {
    const unsigned bits = std::min(prefix, 8u);
    const auto mask = static_cast<unsigned char>(0xFF << (8 - bits));
    if ((x[i] & mask) != (y[i] & mask)) return false;
    prefix -= bits;
  }
  return true;
}

bool MatchesEntry(std::string_view entry, std::string_view host, const std::optional<address>& host_ip, uint16_t port) {
  if (entry == "*") return true;
  // A CIDR range.
  if (const size_t slash = entry.find('/'); slash != std::string_view::npos) {
    const auto net = ParseAddress(entry.substr(0, slash));
    const auto prefix = ParseWhole<unsigned>(entry.substr(slash + 1));
    if (!net || !prefix) return false;
    return host_ip && InRange(*host_ip, *net, *prefix);
  }
  // An IP literal, bracketed or bare; then a name; either may end in :port.
  std::optional<uint16_t> only_port;
  if (auto whole = ParseAddress(entry)) return host_ip && *whole == *host_ip;
  if (const size_t colon = entry.rfind(':'); colon != std::string_view::npos) {
    only_port = ParsePort(entry.substr(colon + 1));
    if (!only_port) return false;
    entry = entry.substr(0, colon);
    if (auto ip = ParseAddress(entry)) return host_ip && *ip == *host_ip && *only_port == port;
  }
  if (only_port && *only_port != port) return false;
  if (entry.starts_with("*.")) entry.remove_prefix(1);
  if (entry.starts_with(".")) entry.remove_prefix(1);
  if (entry.ends_with(".")) entry.remove_suffix(1);
  if (entry.empty() || host_ip) return false;
  if (host.ends_with(".")) host.remove_suffix(1);
  if (EqualsIgnoringAsciiCase(host, entry)) return true;
  return host.size() > entry.size() && host[host.size() - entry.size() - 1] == '.' &&
         EqualsIgnoringAsciiCase(host.substr(host.size() - entry.size()), entry);
}

std::string Base64(std::string_view bytes) {
  static constexpr char kDigits[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
  std::string out;
  for (size_t i = 0; i < bytes.size(); i += 3) {
    const size_t n = std::min<size_t>(3, bytes.size() - i);
    uint32_t v = 0;
    for (size_t k = 0; k < 3; ++k) v = (v << 8) | (k < n ? static_cast<unsigned char>(bytes[i + k]) : 0);
    for (size_t k = 0; k < 4; ++k) out += k <= n ? kDigits[(v >> (18 - 6 * k)) & 63] : '=';
  }
  return out;
}

}  // namespace

ProxyEnvironment ProxyEnvironment::Read() {
  const auto read = [](const char* upper, const char* lower) -> std::string {
    for (const char* name : {upper, lower}) {
      const char* value = std::getenv(name);
      if (value != nullptr && *value != '\0') return value;
    }
    return "";
  };
  return ProxyEnvironment{read("HTTP_PROXY", "http_proxy"), read("NO_PROXY", "no_proxy")};
}

bool BypassesProxy(std::string_view no_proxy, std::string_view host, uint16_t port) {
  host = StripBrackets(host);
  const std::optional<address> ip = ParseAddress(host);
  for (std::string_view entry : Split(no_proxy, ',')) {
    entry = TrimBlanks(entry);
    if (!entry.empty() && MatchesEntry(entry, host, ip, port)) return true;
  }
  return false;
}

Result<Proxy> ParseProxy(const std::string& text) {
  const std::string with_scheme = text.find("://") == std::string::npos ? "http://" + text : text;
  const auto parsed = urls::parse_uri(with_scheme);
  if (!parsed) return Fail("proxy \"" + text + "\": " + LowerFirstLetter(parsed.error().message()));
  if (parsed->scheme_id() != urls::scheme::http) {
    return Fail("proxy \"" + text + "\": scheme \"" + Text(parsed->scheme()) + "\" is not supported");
  }
  auto target = TargetOf(*parsed);
  if (!target) return Fail("proxy \"" + text + "\": " + target.error().message);
  Proxy proxy{std::move(*target), ""};
  if (parsed->has_userinfo()) {
    proxy.authorization = "Basic " + Base64(Text(parsed->user()) + ":" + Text(parsed->password()));
  }
  return proxy;
}

}  // namespace tz61
