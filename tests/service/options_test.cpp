#include "service/options.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace tz61 {
namespace {

using Outcome = ParsedOptions::Outcome;
using Args = std::vector<std::string>;

struct RunCase {
  Args args;
  std::string log_level;
  std::string bind_address;
  std::string refresh;
};

TEST(ParseOptions, NoArgumentsKeepsTheDefaults) {
  const ParsedOptions p = ParseOptions({});
  EXPECT_EQ(p.outcome, Outcome::Run);
  EXPECT_EQ(p.options.LogLevel, "Info");
  EXPECT_EQ(p.options.BindAddress, ":8001");
  EXPECT_EQ(p.options.Refresh, "1m");
  EXPECT_EQ(p.message, "");
}

TEST(ParseOptions, ValueForms) {
  const std::vector<RunCase> cases = {
      // Long form: "=" (possibly empty) or the next argument, whatever it is.
      {{"--LogLevel=DEBUG"}, "DEBUG", ":8001", "1m"},
      {{"--LogLevel", "warning"}, "warning", ":8001", "1m"},
      {{"--LogLevel="}, "", ":8001", "1m"},
      {{"--LogLevel=a=b"}, "a=b", ":8001", "1m"},
      {{"--LogLevel", "-x"}, "-x", ":8001", "1m"},
      {{"--LogLevel", "--"}, "--", ":8001", "1m"},
      {{"--LogLevel", "--Refresh"}, "--Refresh", ":8001", "1m"},
      {{"--LogLevel", ""}, "", ":8001", "1m"},
      {{"--BindAddress", "127.0.0.1:9000"}, "Info", "127.0.0.1:9000", "1m"},
      {{"--Refresh=30s"}, "Info", ":8001", "30s"},
      // One-letter form: rest of the argument, less a leading "=" when more follows it.
      {{"-l", "warn"}, "warn", ":8001", "1m"},
      {{"-lerror"}, "error", ":8001", "1m"},
      {{"-l=trace"}, "trace", ":8001", "1m"},
      {{"-l="}, "=", ":8001", "1m"},
      {{"-l==x"}, "=x", ":8001", "1m"},
      {{"-ll"}, "l", ":8001", "1m"},
      {{"-lh"}, "h", ":8001", "1m"},
      {{"-lx"}, "x", ":8001", "1m"},
      {{"-li"}, "i", ":8001", "1m"},
      {{"-l", "-i"}, "-i", ":8001", "1m"},
      {{"-l", "--"}, "--", ":8001", "1m"},
      {{"-b:9000", "-i", "5s"}, "Info", ":9000", "5s"},
      {{"-i=1h30m"}, "Info", ":8001", "1h30m"},
      // The last value wins.
      {{"--LogLevel", "debug", "-l", "error"}, "error", ":8001", "1m"},
      {{"-i1s", "--Refresh=2s", "-i", "3s"}, "Info", ":8001", "3s"},
      // Other arguments are ignored, options may follow them.
      {{"foo", "--Refresh", "30s", "bar"}, "Info", ":8001", "30s"},
      {{"-", "-l", "debug"}, "debug", ":8001", "1m"},
      {{"", "-l", "debug"}, "debug", ":8001", "1m"},
      // "--" ends the options: nothing after it counts, not even an error or help.
      {{"--", "-l", "debug"}, "Info", ":8001", "1m"},
      {{"-l", "warn", "--", "--bogus", "-h", "--help"}, "warn", ":8001", "1m"},
  };
  for (const RunCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.outcome, Outcome::Run) << p.message;
    EXPECT_EQ(p.options.LogLevel, c.log_level);
    EXPECT_EQ(p.options.BindAddress, c.bind_address);
    EXPECT_EQ(p.options.Refresh, c.refresh);
  }
}

struct ErrorCase {
  Args args;
  std::string message;
};

TEST(ParseOptions, ErrorMessages) {
  const std::vector<ErrorCase> cases = {
      // Names are case-sensitive; the name is reported up to any "=".
      {{"--loglevel", "debug"}, "unknown flag: --loglevel"},
      {{"--LOGLEVEL=debug"}, "unknown flag: --LOGLEVEL"},
      {{"--bogus=a=b"}, "unknown flag: --bogus"},
      {{"--h"}, "unknown flag: --h"},
      {{"--helpme"}, "unknown flag: --helpme"},
      {{"--l", "debug"}, "unknown flag: --l"},
      // Unknown letter: the whole argument after its hyphen.
      {{"-x"}, "unknown shorthand flag: 'x' in -x"},
      {{"-xl"}, "unknown shorthand flag: 'x' in -xl"},
      {{"-L", "debug"}, "unknown shorthand flag: 'L' in -L"},
      {{"-=l"}, "unknown shorthand flag: '=' in -=l"},
      {{"-'"}, "unknown shorthand flag: '\\'' in -'"},
      {{"-\x01"}, "unknown shorthand flag: '\\x01' in -\x01"},
      {{"-\xC2\xB5s"}, "unknown shorthand flag: '\xC2\xB5' in -\xC2\xB5s"},
      // No value left.
      {{"--LogLevel"}, "flag needs an argument: --LogLevel"},
      {{"-l", "debug", "--Refresh"}, "flag needs an argument: --Refresh"},
      {{"-l"}, "flag needs an argument: 'l' in -l"},
      {{"-i"}, "flag needs an argument: 'i' in -i"},
      {{"--Refresh", "1s", "-b"}, "flag needs an argument: 'b' in -b"},
      // Two hyphens followed by a hyphen or "=".
      {{"---x"}, "bad flag syntax: ---x"},
      {{"---"}, "bad flag syntax: ---"},
      {{"--=x"}, "bad flag syntax: --=x"},
      {{"--="}, "bad flag syntax: --="},
      {{"---LogLevel=debug"}, "bad flag syntax: ---LogLevel=debug"},
      // The first error met ends the parse, left to right.
      {{"--bogus", "-x"}, "unknown flag: --bogus"},
      {{"-x", "--bogus"}, "unknown shorthand flag: 'x' in -x"},
      {{"--bogus", "-h"}, "unknown flag: --bogus"},
      {{"ignored", "-y", "--LogLevel"}, "unknown shorthand flag: 'y' in -y"},
  };
  for (const ErrorCase& c : cases) {
    std::string label;
    for (const auto& a : c.args) label += "[" + a + "]";
    SCOPED_TRACE(label);
    const ParsedOptions p = ParseOptions(c.args);
    EXPECT_EQ(p.outcome, Outcome::Error);
    EXPECT_EQ(p.message, c.message);
  }
}

TEST(ParseOptions, HelpRequests) {
  const std::vector<Args> cases = {
      {"-h"},
      {"--help"},
      {"--help="},
      {"--help=no"},
      {"-hl"},
      {"-h=x"},
      {"foo", "-h", "--bogus"},  // help comes first, the later error is never reached
      {"-l", "debug", "--help"},
  };
  for (const Args& args : cases) {
    SCOPED_TRACE(args.back());
    const ParsedOptions p = ParseOptions(args);
    EXPECT_EQ(p.outcome, Outcome::Help);
    EXPECT_EQ(p.message, kHelpRequested);
  }
  // A help request that is an option's value is just the value.
  EXPECT_EQ(ParseOptions({"-l", "-h"}).outcome, Outcome::Run);
  EXPECT_EQ(ParseOptions({"--LogLevel", "--help"}).options.LogLevel, "--help");
}

TEST(UsageText, ListsTheOptionsByLongNameWithAlignedHelp) {
  const std::string expected =
      "Usage of ./tz61-stats:\n"
      "  -b, --BindAddress string   Server bind address (default \":8001\")\n"
      "  -l, --LogLevel string      Log level (default \"Info\")\n"
      "  -i, --Refresh string       Refresh interval (default \"1m\")\n";
  EXPECT_EQ(UsageText("./tz61-stats"), expected);

  // Every help text starts at the 30th character of its line.
  const std::string text = UsageText("/usr/bin/tz61-stats");
  size_t start = text.find('\n') + 1;
  EXPECT_EQ(text.substr(0, start), "Usage of /usr/bin/tz61-stats:\n");
  for (const char* help : {"Server bind address", "Log level", "Refresh interval"}) {
    const size_t end = text.find('\n', start);
    const std::string line = text.substr(start, end - start);
    EXPECT_EQ(line.find(help), 29u) << line;
    start = end + 1;
  }
  EXPECT_EQ(start, text.size());
}

}  // namespace
}  // namespace tz61
