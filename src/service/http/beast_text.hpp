#pragma once
// Beast's string views and the standard one, each way. Beast of this version
// speaks Boost's string_view; the endpoint's units hand header values and
// bodies between Beast and the rest of the program.

#include <boost/beast/core/string.hpp>

#include <string_view>

namespace tz61 {

inline std::string_view Std(boost::beast::string_view s) { return {s.data(), s.size()}; }
inline boost::beast::string_view Beast(std::string_view s) { return {s.data(), s.size()}; }

}  // namespace tz61
