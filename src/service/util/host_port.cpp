/*
 * Cuts an address text at its last colon into views of host and port, then turns port digits into
 * a number under the rule of their use. The split takes any port text as it stands; ParsePort
 * judges it. Both views point into the caller's text, which must outlive them.
 */
#include "service/util/host_port.hpp"

#include "service/util/text.hpp"

namespace tz61 {

Result<HostPort> SplitHostPort(std::string_view text) {
  const size_t colon = text.rfind(':');
  if (colon == std::string_view::npos) return Fail("missing port in address");
  HostPort out;
  if (!text.empty() && text.front() == '[') {
    const size_t close = text.find(']');
    if (close == std::string_view::npos) return Fail("missing ']' in address");
    if (close + 1 == text.size()) return Fail("missing port in address");
    if (close + 1 != colon) {
      // The index is in range, since a ']' at the very end has already returned. "[::1]:80:90" has
      // too many colons, "[::1]x:80" lacks its port.
      return Fail(text[close + 1] == ':' ? "too many colons in address" : "missing port in address");
    }
    out.host = text.substr(1, close - 1);
    if (out.host.find_first_of("[]") != std::string_view::npos) return Fail("unexpected '[' in address");
    out.bracketed = true;
  } else {
    out.host = text.substr(0, colon);
    if (out.host.find(':') != std::string_view::npos) return Fail("too many colons in address");
    if (out.host.find('[') != std::string_view::npos) return Fail("unexpected '[' in address");
    if (out.host.find(']') != std::string_view::npos) return Fail("unexpected ']' in address");
  }
  out.port = text.substr(colon + 1);
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view digits, PortUse use) {
  if (digits.empty()) return use == PortUse::kListen ? std::optional<uint16_t>(0) : std::nullopt;
  // Digits only: no sign, no blanks; leading zeros are allowed but bounded.
  if (digits.size() > 5 || digits.front() == '+' || digits.front() == '-') return std::nullopt;
  const auto value = ParseWhole<unsigned>(digits);
  // Five digits reach 99999, so the range is checked before the narrowing cast.
  if (!value || *value > 65535) return std::nullopt;
  if (*value == 0 && use != PortUse::kListen) return std::nullopt;
  return static_cast<uint16_t>(*value);
}

}  // namespace tz61
