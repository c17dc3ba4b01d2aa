#pragma once
// Request paths: splitting a request target, percent escapes, and the clean
// form that the router redirects to.

#include <string>
#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

// The path and query of a request target in origin form ("/p?q") or absolute
// form ("http://host/p?q"). False for anything else (the asterisk form, a
// target without a leading slash).
bool SplitTarget(std::string_view target, std::string_view& path, std::string_view& query, bool& has_query);

// The clean form of a request path: "/" for empty, a leading "/", single
// slashes, "." and ".." resolved, a trailing "/" kept.
std::string CleanPath(std::string_view path);

// The request target's path with percent escapes decoded; fails on a bad
// escape.
Result<std::string> DecodePath(std::string_view path);

// A decoded path escaped for a Location header: letters, digits, "-._~" and
// "$&+,/:;=@" stay, every other byte becomes %XX.
std::string EscapePath(std::string_view path);

}  // namespace tz61
