#pragma once

// Small scanners for /proc's text formats. Internal to linuxemu.

#include <charconv>
#include <cstdint>
#include <string_view>

namespace hux::sys::linuxemu {

// Takes the next line (without its '\n') off the front of `rest`.
inline std::string_view NextLine(std::string_view& rest) {
  const std::size_t nl = rest.find('\n');
  std::string_view line = rest.substr(0, nl);
  rest = nl == std::string_view::npos ? std::string_view() : rest.substr(nl + 1);
  return line;
}

// Takes the next blank-separated word off the front of `s`.
inline std::string_view NextWord(std::string_view& s) {
  std::size_t i = 0;
  while (i < s.size() && (s[i] == ' ' || s[i] == '\t')) {
    ++i;
  }
  std::size_t j = i;
  while (j < s.size() && s[j] != ' ' && s[j] != '\t') {
    ++j;
  }
  std::string_view w = s.substr(i, j - i);
  s = s.substr(j);
  return w;
}

// The next word as an unsigned decimal number; false when absent or not a number.
inline bool NextU64(std::string_view& s, std::uint64_t& v) {
  std::string_view w = NextWord(s);
  if (w.empty()) {
    return false;
  }
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && p == w.data() + w.size();
}

inline bool ParseI64(std::string_view w, std::int64_t& v) {
  if (w.empty()) {
    return false;
  }
  auto [p, ec] = std::from_chars(w.data(), w.data() + w.size(), v);
  return ec == std::errc() && p == w.data() + w.size();
}

inline std::string_view TrimRight(std::string_view s) {
  while (!s.empty() && (s.back() == '\n' || s.back() == ' ' || s.back() == '\t' || s.back() == '\r')) {
    s.remove_suffix(1);
  }
  return s;
}

}  // namespace hux::sys::linuxemu
