#pragma once
// The command line: three options with long and one-letter forms, the usage
// text, the option errors and the help request.

#include <string>
#include <string_view>
#include <vector>

namespace tz61 {

struct Options {
  std::string LogLevel = "Info";
  std::string BindAddress = ":8001";
  std::string Refresh = "1m";
};

struct ParsedOptions {
  enum class Outcome { Run, Help, Error };
  Outcome outcome = Outcome::Run;
  Options options;
  std::string message;  // the error message (Outcome::Error)
};

// Parses the arguments after the program's name, left to right; the first
// error met ends the parse.
ParsedOptions ParseOptions(const std::vector<std::string>& args);

// "Usage of <program>:" and one aligned line per option, in name order.
std::string UsageText(std::string_view program);

// The line written on standard output after a help request.
inline constexpr std::string_view kHelpRequested = "help requested";

}  // namespace tz61
