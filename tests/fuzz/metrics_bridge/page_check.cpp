#include "page_check.h"

#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>

namespace hux::fuzz {

namespace {

[[noreturn]] void fail(std::string_view why, std::string_view line) {
  std::fprintf(stderr, "page check: %.*s in line: %.*s\n", static_cast<int>(why.size()), why.data(),
               static_cast<int>(line.size() > 400 ? 400 : line.size()), line.data());
  std::abort();
}

bool validUtf8(std::string_view s) {
  std::size_t i = 0;
  while (i < s.size()) {
    const auto c = static_cast<unsigned char>(s[i]);
    const std::size_t n = c < 0x80           ? 0
                          : (c >> 5) == 0x06 ? 1
                          : (c >> 4) == 0x0e ? 2
                          : (c >> 3) == 0x1e ? 3
                                             : 4;
    if (n == 4 || i + n >= s.size() + (n == 0 ? 1 : 0)) {
      return false;
    }
    std::uint32_t cp = n == 0 ? c : n == 1 ? c & 0x1f : n == 2 ? c & 0x0f : c & 0x07;
    for (std::size_t k = 1; k <= n; ++k) {
      const auto d = static_cast<unsigned char>(s[i + k]);
      if ((d >> 6) != 2) {
        return false;
      }
      cp = (cp << 6) | (d & 0x3f);
    }
    static constexpr std::uint32_t kMin[] = {0, 0x80, 0x800, 0x10000};
    if (cp < kMin[n] || cp > 0x10ffff || (cp >= 0xd800 && cp <= 0xdfff)) {
      return false;
    }
    i += n + 1;
  }
  return true;
}

bool nameStart(char c) { return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_'; }
bool nameChar(char c) { return nameStart(c) || (c >= '0' && c <= '9'); }

// A metric name (':' allowed) or a label name at the front of `s`; its length, 0 if none.
std::size_t name(std::string_view s, bool metric) {
  std::size_t i = 0;
  while (i < s.size() && (nameChar(s[i]) || (metric && s[i] == ':'))) {
    ++i;
  }
  return i > 0 && (nameStart(s[0]) || (metric && s[0] == ':')) ? i : 0;
}

void checkSample(std::string_view line) {
  std::size_t i = name(line, true);
  if (i == 0) {
    fail("no legal metric name", line);
  }
  if (i < line.size() && line[i] == '{') {
    ++i;
    while (i < line.size() && line[i] != '}') {
      const std::size_t n = name(line.substr(i), false);
      if (n == 0) {
        fail("no legal label name", line);
      }
      i += n;
      if (line.substr(i, 2) != "=\"") {
        fail("label without =\"", line);
      }
      i += 2;
      for (;; ++i) {
        if (i >= line.size()) {
          fail("unterminated label value", line);
        }
        if (line[i] == '"') {
          break;
        }
        if (line[i] == '\\') {
          ++i;
          if (i >= line.size() || (line[i] != '\\' && line[i] != '"' && line[i] != 'n')) {
            fail("bad escape in label value", line);
          }
        }
      }
      ++i;
      if (i < line.size() && line[i] == ',') {
        ++i;
      }
    }
    if (i >= line.size()) {
      fail("unterminated labels", line);
    }
    ++i;
  }
  if (i >= line.size() || line[i] != ' ') {
    fail("no blank before the value", line);
  }
  std::string_view value = line.substr(i + 1);
  if (value == "NaN" || value == "+Inf" || value == "-Inf") {
    return;
  }
  // strtod, not from_chars: libc++ 16 has no from_chars for floating point.
  const std::string text(value);
  char* end = nullptr;
  (void)std::strtod(text.c_str(), &end);
  if (text.empty() || text[0] == ' ' || end != text.c_str() + text.size()) {
    fail("value is not a number", line);
  }
}

}  // namespace

void CheckPage(std::string_view page, bridge::Format format) {
  if (!validUtf8(page)) {
    fail("not UTF-8", page);
  }
  if (!page.empty() && page.back() != '\n') {
    fail("no newline at the end", page.substr(page.rfind('\n') + 1));
  }
  if (format == bridge::Format::kOpenMetrics &&
      (page.size() < 6 || page.substr(page.size() - 6) != "# EOF\n")) {
    fail("no # EOF at the end", page);
  }
  std::size_t pos = 0;
  while (pos < page.size()) {
    const std::size_t end = page.find('\n', pos);
    std::string_view line = page.substr(pos, end - pos);
    pos = end + 1;
    if (line == "# EOF") {
      continue;
    }
    if (line.starts_with("# HELP ") || line.starts_with("# TYPE ")) {
      std::string_view rest = line.substr(7);
      const std::size_t n = name(rest, true);
      if (n == 0 || n >= rest.size() || rest[n] != ' ') {
        fail("comment without a legal name", line);
      }
      if (line[2] == 'H') {
        // HELP text: escapes only of backslash and newline (and '"' in OpenMetrics).
        for (std::size_t k = n + 1; k < rest.size(); ++k) {
          if (rest[k] == '\\') {
            ++k;
            if (k >= rest.size() || (rest[k] != '\\' && rest[k] != 'n' &&
                                     !(format == bridge::Format::kOpenMetrics && rest[k] == '"'))) {
              fail("bad escape in HELP", line);
            }
          }
        }
      }
      continue;
    }
    if (line.empty() || line[0] == '#') {
      fail("stray comment or empty line", line);
    }
    checkSample(line);
  }
}

}  // namespace hux::fuzz
