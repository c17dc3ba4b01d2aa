// Feeds text to the duration parser and counts to the text form. Traps when a
// parsed duration does not format and parse back to itself, when a failure's
// message is not one of the three kinds quoting the text, and when the text
// form of any count (the input's first eight bytes) does not parse back to it.

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string>
#include <string_view>

#include "service/util/duration.hpp"

namespace {

using namespace tz61;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

void RoundTrip(Duration d) {
  const std::string text = FormatDuration(d);
  const auto back = ParseDuration(text);
  Require(back.has_value() && *back == d);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const auto parsed = ParseDuration(text);
  if (parsed) {
    RoundTrip(*parsed);
  } else {
    const std::string& message = parsed.error().message;
    const std::string quoted = "\"" + std::string(text) + "\"";
    Require(message == "invalid duration " + quoted || message == "missing unit in duration " + quoted ||
            (message.starts_with("unknown unit \"") && message.ends_with("\" in duration " + quoted)));
  }

  if (size >= sizeof(int64_t)) {
    int64_t count = 0;
    std::memcpy(&count, data, sizeof count);
    RoundTrip(Duration{count});
  }
  return 0;
}
