/*
 * Splits a request target and converts paths between escaped, decoded and clean form. The
 * functions share no state and do not call one another, so the order is the caller's. It matters:
 * CleanPath does not look at escapes, so "%2e%2e" is an ordinary segment to it unless DecodePath
 * ran before.
 */
#include "service/http/url_path.hpp"

#include <cctype>
#include <vector>

namespace tz61 {
namespace {

int HexValue(char c) {
  if (c >= '0' && c <= '9') return c - '0';
  if (c >= 'a' && c <= 'f') return c - 'a' + 10;
  if (c >= 'A' && c <= 'F') return c - 'A' + 10;
  return -1;
}

}  // namespace

// `path` and `query` are views into the target's storage and must not outlive it. On false the
// outputs are left untouched.
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query, bool& has_query) {
  const size_t scheme = target.find("://");
  if (!target.empty() && target.front() != '/') {
    if (scheme == std::string_view::npos || scheme == 0) return false;
    for (char c : target.substr(0, scheme)) {
      if (!std::isalnum(static_cast<unsigned char>(c)) && c != '+' && c != '-' && c != '.') return false;
    }
    target.remove_prefix(scheme + 3);
    const size_t start = target.find_first_of("/?");
    target = start == std::string_view::npos ? std::string_view() : target.substr(start);
  }
  const size_t mark = target.find('?');
  // Tells "/a?" from "/a", as the query is empty in both.
  has_query = mark != std::string_view::npos;
  path = target.substr(0, mark);
  query = has_query ? target.substr(mark + 1) : std::string_view();
  return true;
}

std::string CleanPath(std::string_view path) {
  if (path.empty()) return "/";
  std::vector<std::string_view> segments;
  size_t pos = 0;
  while (pos <= path.size()) {
    size_t end = path.find('/', pos);
    if (end == std::string_view::npos) end = path.size();
    const std::string_view segment = path.substr(pos, end - pos);
    if (segment == "..") {
      // At the root there is nothing to drop, so ".." cannot climb above it.
      if (!segments.empty()) segments.pop_back();
    } else if (!segment.empty() && segment != ".") {
      segments.push_back(segment);
    }
    pos = end + 1;
  }
  std::string clean;
  clean.reserve(path.size() + 1);
  for (const auto segment : segments) {
    clean += '/';
    clean += segment;
  }
  if (clean.empty()) return "/";
  // "/a/../b//" gives "/b/", while "/a/b/.." gives "/a", as only a slash at the very end is kept.
  if (path.back() == '/') clean += '/';
  return clean;
}

Result<std::string> DecodePath(std::string_view path) {
  std::string out;
  out.reserve(path.size());
  for (size_t i = 0; i < path.size(); ++i) {
    if (path[i] != '%') {
      out += path[i];
      continue;
    }
    if (path.size() - i < 3) return Fail("invalid URL escape \"" + std::string(path.substr(i)) + "\"");
    const int hi = HexValue(path[i + 1]);
    const int lo = HexValue(path[i + 2]);
    if (hi < 0 || lo < 0) return Fail("invalid URL escape \"" + std::string(path.substr(i, 3)) + "\"");
    out += static_cast<char>(hi * 16 + lo);
    // The loop's own step skips the third character. "%2F" gave 2 * 16 + 15 = 47, a slash.
    i += 2;
  }
  return out;
}

std::string EscapePath(std::string_view path) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::string out;
  out.reserve(path.size());
  for (const char c : path) {
    // Unsigned, since a negative char would be invalid for isalnum and index outside kHex.
    const auto u = static_cast<unsigned char>(c);
    // The percent sign is not in the set, so text already escaped is escaped again: "%20" becomes
    // "%2520".
    if (std::isalnum(u) || std::string_view("-._~$&+,/:;=@").find(c) != std::string_view::npos) {
      out += c;
    } else {
      out += '%';
      out += kHex[u >> 4];
      out += kHex[u & 15];
    }
  }
  return out;
}

}  // namespace tz61
