#pragma once
// Durations: a signed 64-bit count of nanoseconds, the duration syntax of the
// command line ("1m", "1h30m", "1.5s", "-4ms") and the text form used in log
// lines ("1m0s", "1h30m0s", "1.5s", "500ms").

#include <chrono>
#include <string>
#include <string_view>

#include "service/util/result.hpp"

namespace tz61 {

using Duration = std::chrono::nanoseconds;

// Parses the duration syntax. Fails with a message that names the kind of
// fault (invalid duration, missing unit, unknown unit) and quotes the text.
Result<Duration> ParseDuration(std::string_view text);

// The duration text form: 1m0s, 1.5s, 500ms, 0s, -2h0m0s.
std::string FormatDuration(Duration d);

}  // namespace tz61
