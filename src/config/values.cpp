#include "config/values.h"

#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <limits>

#include "text/text.h"

namespace hux::config {

namespace {

char lower(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c - 'A' + 'a') : c; }

bool isDigit(char c) { return c >= '0' && c <= '9'; }

// Underscores may only separate digits (or follow a base prefix) and never end the number.
bool underscoreOk(std::string_view s) {
  char saw = '^';  // ^ start, 0 digit or prefix, _ underscore, ! anything else
  std::size_t i = 0;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    s.remove_prefix(1);
  }
  bool hex = false;
  if (s.size() >= 2 && s[0] == '0' &&
      (lower(s[1]) == 'b' || lower(s[1]) == 'o' || lower(s[1]) == 'x')) {
    i = 2;
    saw = '0';
    hex = lower(s[1]) == 'x';
  }
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      saw = '0';
      continue;
    }
    if (c == '_') {
      if (saw != '0') {
        return false;
      }
      saw = '_';
      continue;
    }
    if (saw == '_') {
      return false;
    }
    saw = '!';
  }
  return saw != '_';
}

// Length of the common prefix of s and the lower-case word, ignoring case.
std::size_t commonPrefixIgnoreCase(std::string_view s, std::string_view word) {
  std::size_t n = 0;
  while (n < s.size() && n < word.size() && lower(s[n]) == word[n]) {
    ++n;
  }
  return n;
}

// inf, infinity (with an optional sign) and nan, ignoring case; the whole text must match.
bool parseSpecial(std::string_view s, double& out) {
  if (s.empty()) {
    return false;
  }
  double sign = 1;
  std::size_t nsign = 0;
  std::string_view rest = s;
  if (s[0] == '+' || s[0] == '-') {
    sign = s[0] == '-' ? -1 : 1;
    nsign = 1;
    rest.remove_prefix(1);
  } else if (lower(s[0]) == 'n') {
    if (s.size() == 3 && commonPrefixIgnoreCase(s, "nan") == 3) {
      out = std::numeric_limits<double>::quiet_NaN();
      return true;
    }
    return false;
  }
  std::size_t n = commonPrefixIgnoreCase(rest, "infinity");
  if (n > 3 && n < 8) {
    n = 3;
  }
  if ((n == 3 || n == 8) && nsign + n == s.size()) {
    out = sign * std::numeric_limits<double>::infinity();
    return true;
  }
  return false;
}

// Checks the decimal or hexadecimal float syntax; true when all of s is one number.
bool validFloatSyntax(std::string_view s) {
  std::size_t i = 0;
  if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    ++i;
  }
  bool hex = false;
  if (i + 2 < s.size() && s[i] == '0' && lower(s[i + 1]) == 'x') {
    hex = true;
    i += 2;
  }
  bool underscores = false;
  bool sawDot = false;
  bool sawDigits = false;
  for (; i < s.size(); ++i) {
    char c = s[i];
    if (c == '_') {
      underscores = true;
    } else if (c == '.') {
      if (sawDot) {
        break;
      }
      sawDot = true;
    } else if (isDigit(c) || (hex && lower(c) >= 'a' && lower(c) <= 'f')) {
      sawDigits = true;
    } else {
      break;
    }
  }
  if (!sawDigits) {
    return false;
  }
  if (i < s.size() && lower(s[i]) == (hex ? 'p' : 'e')) {
    ++i;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
      ++i;
    }
    if (i >= s.size() || !isDigit(s[i])) {
      return false;
    }
    for (; i < s.size() && (isDigit(s[i]) || s[i] == '_'); ++i) {
      if (s[i] == '_') {
        underscores = true;
      }
    }
  } else if (hex) {
    return false;  // a hexadecimal mantissa needs its "p" exponent
  }
  if (underscores && !underscoreOk(s.substr(0, i))) {
    return false;
  }
  return i == s.size();
}

}  // namespace

ParsedUint ParseUint(std::string_view s, int bits) {
  if (s.empty()) {
    return {0, NumErr::kSyntax};
  }
  const std::string_view s0 = s;
  unsigned base = 10;
  if (s[0] == '0') {
    if (s.size() >= 3 && lower(s[1]) == 'b') {
      base = 2;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'o') {
      base = 8;
      s.remove_prefix(2);
    } else if (s.size() >= 3 && lower(s[1]) == 'x') {
      base = 16;
      s.remove_prefix(2);
    } else {
      base = 8;
      s.remove_prefix(1);
    }
  }
  const std::uint64_t maxVal =
      bits >= 64 ? std::numeric_limits<std::uint64_t>::max() : (std::uint64_t{1} << bits) - 1;
  bool underscores = false;
  std::uint64_t n = 0;
  for (char c : s) {
    unsigned d = 0;
    if (c == '_') {
      underscores = true;
      continue;
    } else if (isDigit(c)) {
      d = static_cast<unsigned>(c - '0');
    } else if (lower(c) >= 'a' && lower(c) <= 'z') {
      d = static_cast<unsigned>(lower(c) - 'a' + 10);
    } else {
      return {0, NumErr::kSyntax};
    }
    if (d >= base) {
      return {0, NumErr::kSyntax};
    }
    if (n > (maxVal - d) / base) {
      return {maxVal, NumErr::kRange};
    }
    n = n * base + d;
  }
  if (underscores && !underscoreOk(s0)) {
    return {0, NumErr::kSyntax};
  }
  return {n, NumErr::kNone};
}

ParsedInt ParseInt(std::string_view s, int bits) {
  if (s.empty()) {
    return {0, NumErr::kSyntax};
  }
  bool neg = false;
  std::string_view digits = s;
  if (s[0] == '+' || s[0] == '-') {
    neg = s[0] == '-';
    digits.remove_prefix(1);
  }
  ParsedUint u = ParseUint(digits, bits);
  if (u.err == NumErr::kSyntax) {
    return {0, NumErr::kSyntax};
  }
  const std::uint64_t cutoff = std::uint64_t{1} << (bits - 1);
  if (u.err == NumErr::kRange || (!neg && u.value >= cutoff) || (neg && u.value > cutoff)) {
    return {
        neg ? -static_cast<std::int64_t>(cutoff - 1) - 1 : static_cast<std::int64_t>(cutoff - 1),
        NumErr::kRange};
  }
  // Two's complement negation in unsigned arithmetic, so -2^63 needs no special case.
  return {static_cast<std::int64_t>(neg ? ~u.value + 1 : u.value), NumErr::kNone};
}

ParsedFloat ParseFloat(std::string_view s) {
  double special = 0;
  if (parseSpecial(s, special)) {
    return {special, NumErr::kNone};
  }
  if (!validFloatSyntax(s)) {
    return {0, NumErr::kSyntax};
  }
  std::string clean;
  clean.reserve(s.size());
  for (char c : s) {
    if (c != '_') {
      clean.push_back(c);
    }
  }
  errno = 0;
  char* end = nullptr;
  const double v = std::strtod(clean.c_str(), &end);
  if (end != clean.c_str() + clean.size()) {
    return {0, NumErr::kSyntax};
  }
  if (errno == ERANGE && std::isinf(v)) {
    return {v, NumErr::kRange};
  }
  return {v, NumErr::kNone};  // an underflow reads as the nearest value, 0 or subnormal
}

runtime::Result<bool> ParseBool(std::string_view s) {
  if (s == "1" || s == "t" || s == "T" || s == "TRUE" || s == "true" || s == "True") {
    return true;
  }
  if (s == "0" || s == "f" || s == "F" || s == "FALSE" || s == "false" || s == "False") {
    return false;
  }
  return NumError(NumErr::kSyntax);
}

runtime::Error NumError(NumErr err) {
  return runtime::Error(err == NumErr::kRange ? "value out of range" : "parse error");
}

std::string FormatInt(std::int64_t v) { return std::to_string(v); }
std::string FormatUint(std::uint64_t v) { return std::to_string(v); }
std::string FormatFloat(double v) { return text::FormatJsonFileNumber(v); }

std::string BoolValue::String() const { return *p_ ? "true" : "false"; }

runtime::Status BoolValue::Set(std::string_view text) {
  auto b = ParseBool(text);
  if (!b) {
    return b.Err();
  }
  *p_ = *b;
  return {};
}

std::string IntValue::String() const { return FormatInt(*p_); }

runtime::Status IntValue::Set(std::string_view text) {
  ParsedInt r = ParseInt(text, 64);
  if (r.err != NumErr::kNone) {
    return NumError(r.err);
  }
  *p_ = r.value;
  return {};
}

std::string UintValue::String() const { return FormatUint(*p_); }

runtime::Status UintValue::Set(std::string_view text) {
  ParsedUint r = ParseUint(text, 64);
  if (r.err != NumErr::kNone) {
    return NumError(r.err);
  }
  *p_ = r.value;
  return {};
}

std::string FloatValue::String() const { return FormatFloat(*p_); }

runtime::Status FloatValue::Set(std::string_view text) {
  ParsedFloat r = ParseFloat(text);
  if (r.err != NumErr::kNone) {
    return NumError(r.err);
  }
  *p_ = r.value;
  return {};
}

std::string DurationValue::String() const { return text::FormatDuration(*p_); }

runtime::Status DurationValue::Set(std::string_view text) {
  auto d = text::ParseDuration(text);
  if (!d) {
    return NumError(NumErr::kSyntax);
  }
  *p_ = *d;
  return {};
}

}  // namespace hux::config
