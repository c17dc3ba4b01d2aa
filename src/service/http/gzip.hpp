#pragma once
// gzip compression of a response body.

#include <string>
#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

// A gzip stream of `data` at the default compression level.
Result<std::string> Gzip(std::string_view data);

}  // namespace tz61
