// Feeds argument lists to the option parser. The input is split at NUL bytes
// into arguments. Traps when the outcome is not one of the three with its
// proper message, when a leading plain word changes the outcome, or when the
// options of a successful parse, given back as --Name=value, parse to
// something else.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "service/options.hpp"

namespace {

using namespace tz61;
using Outcome = ParsedOptions::Outcome;

void Require(bool ok) {
  if (!ok) __builtin_trap();
}

bool SameOptions(const Options& a, const Options& b) {
  return a.LogLevel == b.LogLevel && a.BindAddress == b.BindAddress && a.Refresh == b.Refresh;
}

bool Same(const ParsedOptions& a, const ParsedOptions& b) {
  return a.outcome == b.outcome && a.message == b.message && SameOptions(a.options, b.options);
}

bool StartsWithAny(std::string_view text, std::initializer_list<std::string_view> prefixes) {
  for (const std::string_view p : prefixes) {
    if (text.starts_with(p)) return true;
  }
  return false;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  std::vector<std::string> args;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t pos = 0; pos <= input.size() && args.size() < 32;) {
    size_t end = input.find('\0', pos);
    if (end == std::string_view::npos) end = input.size();
    args.emplace_back(input.substr(pos, end - pos));
    pos = end + 1;
  }

  const ParsedOptions parsed = ParseOptions(args);
  switch (parsed.outcome) {
    case Outcome::Run:
      Require(parsed.message.empty());
      break;
    case Outcome::Help:
      Require(parsed.message == kHelpRequested);
      break;
    case Outcome::Error:
      Require(StartsWithAny(parsed.message, {"bad flag syntax: -", "unknown flag: --", "unknown shorthand flag: '",
                                             "flag needs an argument: "}));
      break;
    default:
      Require(false);
  }

  // Other arguments are ignored wherever they stand before the flags.
  std::vector<std::string> prefixed{"word"};
  prefixed.insert(prefixed.end(), args.begin(), args.end());
  Require(Same(ParseOptions(prefixed), parsed));

  if (parsed.outcome == Outcome::Run) {
    const Options& o = parsed.options;
    const ParsedOptions again =
        ParseOptions({"--LogLevel=" + o.LogLevel, "--BindAddress=" + o.BindAddress, "-i", o.Refresh});
    Require(again.outcome == Outcome::Run && SameOptions(again.options, o));
  }
  return 0;
}
