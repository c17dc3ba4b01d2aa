#include "service/util/duration.hpp"

#include <cstdint>

namespace tz61 {
namespace {

constexpr uint64_t kMaxDuration = uint64_t{1} << 63;  // magnitude of the most negative count

struct Unit {
  std::string_view name;
  uint64_t ns;
};

// Longest names first where one is a prefix of another ("ms" before "m").
constexpr Unit kUnits[] = {
    {"ns", 1},           {"us", 1000},      {"\xC2\xB5s", 1000},  // micro sign
    {"\xCE\xBCs", 1000},                                          // Greek small letter mu
    {"ms", 1000000},     {"s", 1000000000}, {"m", 60ull * 1000000000}, {"h", 3600ull * 1000000000},
};

std::string Quote(std::string_view s) { return "\"" + std::string(s) + "\""; }

Error Invalid(std::string_view text) { return Error{"invalid duration " + Quote(text)}; }

bool IsUnitByte(char c) { return c != '.' && !(c >= '0' && c <= '9'); }

// The whole nanoseconds of 0.<digits> units of `ns` nanoseconds each, the
// rest dropped, exactly: the product is carried from the last digit to the
// first, each step dividing by ten, and floor((d + floor(x)) / 10) equals
// floor((d + x) / 10). Every step stays below 10 * ns.
uint64_t FractionNanoseconds(std::string_view digits, uint64_t ns) {
  uint64_t carry = 0;
  for (auto d = digits.rbegin(); d != digits.rend(); ++d) {
    carry = (static_cast<uint64_t>(*d - '0') * ns + carry) / 10;
  }
  return carry;
}

// Writes v / 10^prec with its fraction, trailing zeros dropped, into the tail
// of buf (which ends at `end`); returns the new start and v / 10^prec.
char* FormatFraction(char* end, uint64_t v, int prec, uint64_t* rest) {
  char* w = end;
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    const uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) *--w = static_cast<char>('0' + digit);
    v /= 10;
  }
  if (print) *--w = '.';
  *rest = v;
  return w;
}

char* FormatInt(char* end, uint64_t v) {
  char* w = end;
  if (v == 0) {
    *--w = '0';
  } else {
    while (v > 0) {
      *--w = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

Result<Duration> ParseDuration(std::string_view text) {
  std::string_view s = text;
  bool negative = false;
  if (!s.empty() && (s.front() == '-' || s.front() == '+')) {
    negative = s.front() == '-';
    s.remove_prefix(1);
  }
  if (s == "0") return Duration{0};
  if (s.empty()) return tl::unexpected(Invalid(text));

  uint64_t total = 0;
  while (!s.empty()) {
    // The number: digits with at most one decimal point, at least one digit.
    uint64_t whole = 0;
    bool overflow = false;
    size_t i = 0;
    for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
      if (overflow) continue;
      if (whole > kMaxDuration / 10) {
        overflow = true;
        continue;
      }
      whole = whole * 10 + static_cast<uint64_t>(s[i] - '0');
      if (whole > kMaxDuration) overflow = true;
    }
    const bool has_whole = i > 0;
    if (overflow) return tl::unexpected(Invalid(text));
    s.remove_prefix(i);

    std::string_view frac;  // the digits after the decimal point
    if (!s.empty() && s.front() == '.') {
      s.remove_prefix(1);
      size_t j = 0;
      while (j < s.size() && s[j] >= '0' && s[j] <= '9') ++j;
      frac = s.substr(0, j);
      s.remove_prefix(j);
    }
    if (!has_whole && frac.empty()) return tl::unexpected(Invalid(text));

    size_t u = 0;
    while (u < s.size() && IsUnitByte(s[u])) ++u;
    if (u == 0) return tl::unexpected(Error{"missing unit in duration " + Quote(text)});
    const std::string_view unit_name = s.substr(0, u);
    const Unit* unit = nullptr;
    for (const Unit& candidate : kUnits) {
      if (candidate.name == unit_name) unit = &candidate;
    }
    if (unit == nullptr) {
      return tl::unexpected(Error{"unknown unit " + Quote(unit_name) + " in duration " + Quote(text)});
    }
    s.remove_prefix(u);

    if (whole > kMaxDuration / unit->ns) return tl::unexpected(Invalid(text));
    uint64_t piece = whole * unit->ns;
    if (!frac.empty()) {
      piece += FractionNanoseconds(frac, unit->ns);
      if (piece > kMaxDuration) return tl::unexpected(Invalid(text));
    }
    total += piece;
    if (total > kMaxDuration) return tl::unexpected(Invalid(text));
  }
  if (negative) {
    // total is at most 2^63 here, whose negation is the smallest count.
    return Duration{total > uint64_t{INT64_MAX} ? INT64_MIN : -static_cast<int64_t>(total)};
  }
  if (total > kMaxDuration - 1) return tl::unexpected(Invalid(text));
  return Duration{static_cast<int64_t>(total)};
}

std::string FormatDuration(Duration d) {
  const int64_t count = d.count();
  char buf[32];
  char* const end = buf + sizeof buf;
  char* w = end;
  const bool negative = count < 0;
  uint64_t u = negative ? uint64_t(0) - static_cast<uint64_t>(count) : static_cast<uint64_t>(count);

  if (u < 1000000000) {
    // Below one second: ns, µs or ms, with a fraction where needed.
    if (u == 0) return "0s";
    int prec = 0;
    if (u < 1000) {
      *--w = 's';
      *--w = 'n';
    } else if (u < 1000000) {
      prec = 3;
      w -= 3;  // "µs": the micro sign is two bytes in UTF-8
      w[0] = '\xC2';
      w[1] = '\xB5';
      w[2] = 's';
    } else {
      prec = 6;
      *--w = 's';
      *--w = 'm';
    }
    uint64_t rest = 0;
    w = FormatFraction(w, u, prec, &rest);
    w = FormatInt(w, rest);
  } else {
    *--w = 's';
    uint64_t rest = 0;
    w = FormatFraction(w, u, 9, &rest);
    u = rest;  // whole seconds
    w = FormatInt(w, u % 60);
    u /= 60;
    if (u > 0) {
      *--w = 'm';
      w = FormatInt(w, u % 60);
      u /= 60;
      if (u > 0) {
        *--w = 'h';
        w = FormatInt(w, u);
      }
    }
  }
  if (negative) *--w = '-';
  return std::string(w, end);
}

}  // namespace tz61
