#include "service/options.hpp"

#include <algorithm>
#include <string>

#include "service/util/text.hpp"

namespace tz61 {
namespace {

struct OptionSpec {
  std::string_view long_name;
  char letter;
  std::string_view help;
  std::string Options::*field;  // its default is the one Options{} holds
};

// Declared in this order; the usage text lists them by long name instead.
const OptionSpec kOptions[] = {
    {"LogLevel", 'l', "Log level", &Options::LogLevel},
    {"BindAddress", 'b', "Server bind address", &Options::BindAddress},
    {"Refresh", 'i', "Refresh interval", &Options::Refresh},
};

// Spaces between the longest left part of an option line and its help text.
constexpr size_t kHelpGap = 3;

const OptionSpec* FindLong(std::string_view name) {
  for (const OptionSpec& o : kOptions) {
    if (o.long_name == name) return &o;
  }
  return nullptr;
}

const OptionSpec* FindLetter(char letter) {
  for (const OptionSpec& o : kOptions) {
    if (o.letter == letter) return &o;
  }
  return nullptr;
}

// Length of the UTF-8 character that starts s (1 for a stray byte).
size_t CharLength(std::string_view s) { return std::max<size_t>(Utf8SequenceLength(s, 0), 1); }

// The option letter in single quotes, with escapes for quotes, backslashes
// and control characters: 'x', '\'', '\n', '\x01'.
std::string QuoteLetter(std::string_view letter) {
  std::string out = "'";
  if (letter.size() == 1) {
    AppendEscapedByte(out, static_cast<unsigned char>(letter.front()), '\'');
  } else {
    out += letter;
  }
  out += '\'';
  return out;
}

// A default value in double quotes, as the usage text shows it.
std::string QuoteDefault(std::string_view text) {
  std::string out = "\"";
  for (const char c : text) {
    if (c == '"' || c == '\\') out += '\\';
    out += c;
  }
  out += '"';
  return out;
}

ParsedOptions Failed(ParsedOptions result, std::string message) {
  result.outcome = ParsedOptions::Outcome::Error;
  result.message = std::move(message);
  return result;
}

ParsedOptions Helped(ParsedOptions result) {
  result.outcome = ParsedOptions::Outcome::Help;
  result.message = std::string(kHelpRequested);
  return result;
}

}  // namespace

ParsedOptions ParseOptions(const std::vector<std::string>& args) {
  ParsedOptions result;
  for (size_t i = 0; i < args.size(); ++i) {
    const std::string& arg = args[i];
    // Other arguments (no hyphen, or a lone hyphen) are ignored.
    if (arg.size() < 2 || arg[0] != '-') continue;
    if (arg == "--") break;  // every argument after it is an other argument

    if (arg[1] == '-') {
      const std::string_view rest = std::string_view(arg).substr(2);
      if (rest.front() == '-' || rest.front() == '=') return Failed(std::move(result), "bad flag syntax: " + arg);
      const size_t eq = rest.find('=');
      const std::string_view name = rest.substr(0, eq);
      const OptionSpec* option = FindLong(name);
      if (option == nullptr) {
        if (name == "help") return Helped(std::move(result));
        return Failed(std::move(result), "unknown flag: --" + std::string(name));
      }
      if (eq != std::string_view::npos) {
        result.options.*option->field = std::string(rest.substr(eq + 1));
      } else if (i + 1 < args.size()) {
        result.options.*option->field = args[++i];  // taken whatever it is
      } else {
        return Failed(std::move(result), "flag needs an argument: " + arg);
      }
      continue;
    }

    // One-letter form: every option takes a value, so only the first letter counts.
    const std::string_view letters = std::string_view(arg).substr(1);
    const OptionSpec* option = FindLetter(letters.front());
    if (option == nullptr) {
      if (letters.front() == 'h') return Helped(std::move(result));
      const std::string letter(letters.substr(0, CharLength(letters)));
      return Failed(std::move(result),
                    "unknown shorthand flag: " + QuoteLetter(letter) + " in -" + std::string(letters));
    }
    if (letters.size() > 2 && letters[1] == '=') {
      result.options.*option->field = std::string(letters.substr(2));
    } else if (letters.size() > 1) {
      result.options.*option->field = std::string(letters.substr(1));  // "-l=" gives "="
    } else if (i + 1 < args.size()) {
      result.options.*option->field = args[++i];
    } else {
      return Failed(std::move(result),
                    "flag needs an argument: " + QuoteLetter(letters.substr(0, 1)) + " in -" + std::string(letters));
    }
  }
  return result;
}

std::string UsageText(std::string_view program) {
  std::vector<const OptionSpec*> sorted;
  for (const OptionSpec& o : kOptions) sorted.push_back(&o);
  std::sort(sorted.begin(), sorted.end(),
            [](const OptionSpec* a, const OptionSpec* b) { return a->long_name < b->long_name; });

  std::vector<std::string> left;
  size_t widest = 0;
  for (const OptionSpec* o : sorted) {
    std::string part = "  -";
    part += o->letter;
    part += ", --";
    part += o->long_name;
    part += " string";
    widest = std::max(widest, part.size());
    left.push_back(std::move(part));
  }

  const Options defaults;
  std::string out = "Usage of " + std::string(program) + ":\n";
  for (size_t k = 0; k < sorted.size(); ++k) {
    out += left[k];
    out.append(widest + kHelpGap - left[k].size(), ' ');
    out += sorted[k]->help;
    out += " (default " + QuoteDefault(defaults.*sorted[k]->field) + ")\n";
  }
  return out;
}

}  // namespace tz61
