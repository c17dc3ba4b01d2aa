#include "http_client/http_target.hpp"

#include <boost/system/error_code.hpp>

#include "service/util/host_port.hpp"
#include "service/util/text.hpp"

namespace tz61 {

namespace urls = boost::urls;

std::string_view StripBrackets(std::string_view host) {
  if (host.size() >= 2 && host.front() == '[' && host.back() == ']') return host.substr(1, host.size() - 2);
  return host;
}

std::optional<boost::asio::ip::address> ParseAddress(std::string_view text) {
  boost::system::error_code ec;
  const auto a = boost::asio::ip::make_address(std::string(StripBrackets(text)), ec);
  if (ec) return std::nullopt;
  return a;
}

std::optional<uint16_t> ParsePort(std::string_view text) { return tz61::ParsePort(text, PortUse::kDestination); }

Result<Target> TargetOf(const urls::url_view& url) {
  if (url.scheme_id() != urls::scheme::http) return Fail("unsupported scheme \"" + Text(url.scheme()) + "\"");
  if (!url.has_authority() || url.encoded_host().empty()) return Fail("no host in the URL");
  Target t;
  switch (url.host_type()) {
    case urls::host_type::ipv4:
    case urls::host_type::ipv6:
      t.host = Text(url.host_address());
      break;
    case urls::host_type::name:
      t.host = AsciiLowerCase(Text(url.host()));
      break;
    default:
      return Fail("unsupported host \"" + Text(url.encoded_host()) + "\"");
  }
  std::string authority = Text(url.encoded_host_and_port());
  if (url.has_port() && !url.port().empty()) {
    const auto port = ParsePort(Text(url.port()));
    if (!port) return Fail("bad port \"" + Text(url.port()) + "\"");
    t.port = *port;
  } else if (url.has_port()) {
    authority.pop_back();  // "host:" without digits is port 80
  }
  t.host_header = authority;
  t.origin_form = Text(url.encoded_target());
  if (t.origin_form.empty() || t.origin_form.front() != '/') t.origin_form.insert(0, "/");
  t.absolute_form = "http://" + authority + t.origin_form;
  return t;
}

}  // namespace tz61
