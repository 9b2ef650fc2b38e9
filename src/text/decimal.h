#pragma once

// std::from_chars for double, also where the C++ library has none: LLVM's libc++ (FreeBSD's
// C++ library) has no floating-point from_chars before release 20, so text::FromChars reads
// the same grammar itself there and converts the matched digits with strtod. The agent never
// sets a locale, so strtod reads '.' as the decimal point like from_chars.

#include <cctype>
#include <charconv>
#include <cerrno>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <limits>
#include <string>
#include <system_error>

namespace hux::text {

namespace detail {

inline bool startsWithNoCase(const char* p, const char* last, const char* word) {
  const std::size_t n = std::strlen(word);
  if (static_cast<std::size_t>(last - p) < n) {
    return false;
  }
  for (std::size_t i = 0; i < n; ++i) {
    if (std::tolower(static_cast<unsigned char>(p[i])) != word[i]) {
      return false;
    }
  }
  return true;
}

// The from_chars grammar (no leading blanks or '+'; inf, infinity, nan, nan(chars); digits
// with an optional fraction; an exponent as the format allows) read by hand. Hexadecimal
// is not offered.
inline std::from_chars_result FromCharsByStrtod(const char* first, const char* last,
                                                double& value, std::chars_format fmt) {
  const char* p = first;
  const bool negative = p != last && *p == '-';
  if (negative) {
    ++p;
  }
  if (startsWithNoCase(p, last, "inf")) {
    p += startsWithNoCase(p, last, "infinity") ? 8 : 3;
    value = negative ? -std::numeric_limits<double>::infinity()
                     : std::numeric_limits<double>::infinity();
    return {p, std::errc()};
  }
  if (startsWithNoCase(p, last, "nan")) {
    p += 3;
    if (p != last && *p == '(') {
      const char* q = p + 1;
      while (q != last && (std::isalnum(static_cast<unsigned char>(*q)) || *q == '_')) {
        ++q;
      }
      if (q != last && *q == ')') {
        p = q + 1;
      }
    }
    value = negative ? -std::numeric_limits<double>::quiet_NaN()
                     : std::numeric_limits<double>::quiet_NaN();
    return {p, std::errc()};
  }
  const auto isDigit = [](char c) { return c >= '0' && c <= '9'; };
  int digits = 0;
  while (p != last && isDigit(*p)) {
    ++p;
    ++digits;
  }
  if (p != last && *p == '.') {
    ++p;
    while (p != last && isDigit(*p)) {
      ++p;
      ++digits;
    }
  }
  if (digits == 0) {
    return {first, std::errc::invalid_argument};
  }
  const bool scientific = (fmt & std::chars_format::scientific) == std::chars_format::scientific;
  const bool fixed = (fmt & std::chars_format::fixed) == std::chars_format::fixed;
  bool exponent = false;
  if (scientific && p != last && (*p == 'e' || *p == 'E')) {
    const char* q = p + 1;
    if (q != last && (*q == '+' || *q == '-')) {
      ++q;
    }
    if (q != last && isDigit(*q)) {
      while (q != last && isDigit(*q)) {
        ++q;
      }
      p = q;
      exponent = true;
    }
  }
  if (scientific && !fixed && !exponent) {
    return {first, std::errc::invalid_argument};
  }
  const std::string text(first, p);
  errno = 0;
  const double v = std::strtod(text.c_str(), nullptr);
  if (errno == ERANGE && (std::isinf(v) || v == 0)) {
    return {p, std::errc::result_out_of_range};  // value left as it was, as from_chars does
  }
  value = v;
  return {p, std::errc()};
}

}  // namespace detail

inline std::from_chars_result FromChars(const char* first, const char* last, double& value,
                                        std::chars_format fmt = std::chars_format::general) {
#if defined(__cpp_lib_to_chars)
  return std::from_chars(first, last, value, fmt);
#else
  return detail::FromCharsByStrtod(first, last, value, fmt);
#endif
}

}  // namespace hux::text
