#include "text/text.h"

#include <charconv>
#include <cmath>
#include <cstring>
#include <ctime>
#include <limits>

#include "text/utf8.h"

namespace hux::text {

// ---- UTF-8 -------------------------------------------------------------------------------

DecodedRune DecodeRune(std::string_view s, size_t i) {
  auto b0 = static_cast<unsigned char>(s[i]);
  if (b0 < 0x80) {
    return {b0, 1};
  }
  auto cont = [&](size_t k) -> int {
    if (i + k >= s.size()) {
      return -1;
    }
    auto b = static_cast<unsigned char>(s[i + k]);
    return (b & 0xC0) == 0x80 ? (b & 0x3F) : -1;
  };
  if (b0 >= 0xC2 && b0 <= 0xDF) {
    int c1 = cont(1);
    if (c1 >= 0) {
      return {static_cast<char32_t>(((b0 & 0x1F) << 6) | c1), 2};
    }
  } else if (b0 >= 0xE0 && b0 <= 0xEF) {
    int c1 = cont(1);
    int c2 = c1 >= 0 ? cont(2) : -1;
    if (c2 >= 0) {
      char32_t r = static_cast<char32_t>(((b0 & 0x0F) << 12) | (c1 << 6) | c2);
      if (r >= 0x800 && (r < 0xD800 || r > 0xDFFF)) {
        return {r, 3};
      }
    }
  } else if (b0 >= 0xF0 && b0 <= 0xF4) {
    int c1 = cont(1);
    int c2 = c1 >= 0 ? cont(2) : -1;
    int c3 = c2 >= 0 ? cont(3) : -1;
    if (c3 >= 0) {
      char32_t r = static_cast<char32_t>(((b0 & 0x07) << 18) | (c1 << 12) | (c2 << 6) | c3);
      if (r >= 0x10000 && r <= kMaxRune) {
        return {r, 4};
      }
    }
  }
  return {kRuneError, 1};
}

void AppendRune(std::string& out, char32_t r) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kRuneError;
  }
  if (r < 0x80) {
    out.push_back(static_cast<char>(r));
  } else if (r < 0x800) {
    out.push_back(static_cast<char>(0xC0 | (r >> 6)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else if (r < 0x10000) {
    out.push_back(static_cast<char>(0xE0 | (r >> 12)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  } else {
    out.push_back(static_cast<char>(0xF0 | (r >> 18)));
    out.push_back(static_cast<char>(0x80 | ((r >> 12) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | ((r >> 6) & 0x3F)));
    out.push_back(static_cast<char>(0x80 | (r & 0x3F)));
  }
}

size_t RuneCount(std::string_view s) {
  size_t n = 0;
  for (size_t i = 0; i < s.size(); i += static_cast<size_t>(DecodeRune(s, i).size)) {
    ++n;
  }
  return n;
}

bool IsPrint(char32_t r) {
  if (r < 0x80) {
    return r >= 0x20 && r < 0x7F;
  }
  if (r < 0xA0 || r == 0xA0 || r == 0xAD) {  // C1 controls, no-break space, soft hyphen
    return false;
  }
  if (r == 0x34F || r == 0x61C || r == 0x1680 || r == 0x180E) {
    return false;
  }
  if ((r >= 0x2000 && r <= 0x200F) || (r >= 0x2028 && r <= 0x202F) ||
      (r >= 0x205F && r <= 0x206F) || r == 0x3000) {  // spaces, format and bidi controls
    return false;
  }
  if (r >= 0xD800 && r <= 0xF8FF) {  // surrogates, private use
    return false;
  }
  if (r == 0xFEFF || (r >= 0xFFF0 && r <= 0xFFFB) || r == 0xFFFE || r == 0xFFFF) {
    return false;
  }
  if ((r & 0xFFFE) == 0xFFFE || r >= 0xF0000 || (r >= 0xE0000 && r <= 0xE0FFF)) {
    return false;
  }
  return r <= kMaxRune;
}

// ---- Quoting -----------------------------------------------------------------------------

namespace {

void appendHex(std::string& out, uint32_t v, int digits) {
  for (int s = (digits - 1) * 4; s >= 0; s -= 4) {
    out.push_back(kLowerHexDigits[(v >> s) & 0xF]);
  }
}

void appendEscapedRune(std::string& out, char32_t r, char quote, bool ascii) {
  if (r == static_cast<char32_t>(quote) || r == '\\') {
    out.push_back('\\');
    out.push_back(static_cast<char>(r));
    return;
  }
  if (ascii) {
    if (r < 0x80 && IsPrint(r)) {
      out.push_back(static_cast<char>(r));
      return;
    }
  } else if (IsPrint(r)) {
    AppendRune(out, r);
    return;
  }
  switch (r) {
    case '\a':
      out += "\\a";
      return;
    case '\b':
      out += "\\b";
      return;
    case '\f':
      out += "\\f";
      return;
    case '\n':
      out += "\\n";
      return;
    case '\r':
      out += "\\r";
      return;
    case '\t':
      out += "\\t";
      return;
    case '\v':
      out += "\\v";
      return;
    default:
      break;
  }
  if (r < ' ' || r == 0x7F) {
    out += "\\x";
    appendHex(out, r, 2);
  } else {
    if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
      r = kRuneError;
    }
    if (r < 0x10000) {
      out += "\\u";
      appendHex(out, r, 4);
    } else {
      out += "\\U";
      appendHex(out, r, 8);
    }
  }
}

std::string quoteWith(std::string_view s, char quote, bool ascii) {
  std::string out;
  out.reserve(s.size() + 2);
  out.push_back(quote);
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    if (d.size == 1 && d.rune == kRuneError) {
      out += "\\x";
      appendHex(out, static_cast<unsigned char>(s[i]), 2);
    } else {
      appendEscapedRune(out, d.rune, quote, ascii);
    }
    i += static_cast<size_t>(d.size);
  }
  out.push_back(quote);
  return out;
}

}  // namespace

std::string_view TrimSpace(std::string_view s) {
  constexpr std::string_view kSpace = " \t\r\n\v\f";
  size_t b = s.find_first_not_of(kSpace);
  if (b == std::string_view::npos) {
    return {};
  }
  return s.substr(b, s.find_last_not_of(kSpace) - b + 1);
}

std::vector<std::string_view> SplitCommaList(std::string_view list) {
  std::vector<std::string_view> items;
  while (!list.empty()) {
    size_t comma = list.find(',');
    std::string_view item = TrimSpace(list.substr(0, comma));
    list = comma == std::string_view::npos ? std::string_view() : list.substr(comma + 1);
    if (!item.empty()) {
      items.push_back(item);
    }
  }
  return items;
}

std::string ReplaceAll(std::string_view text, std::string_view what, std::string_view with) {
  if (what.empty()) {
    return std::string(text);
  }
  std::string out;
  out.reserve(text.size());
  std::size_t from = 0;
  for (std::size_t at = text.find(what); at != std::string_view::npos;
       at = text.find(what, from)) {
    out.append(text.substr(from, at - from)).append(with);
    from = at + what.size();
  }
  out.append(text.substr(from));
  return out;
}

int HexDigitValue(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  if (c >= 'a' && c <= 'f') {
    return c - 'a' + 10;
  }
  if (c >= 'A' && c <= 'F') {
    return c - 'A' + 10;
  }
  return -1;
}

bool EqualFold(std::string_view a, std::string_view b) {
  if (a.size() != b.size()) {
    return false;
  }
  for (std::size_t i = 0; i < a.size(); ++i) {
    char x = a[i];
    char y = b[i];
    if (x >= 'A' && x <= 'Z') {
      x = static_cast<char>(x - 'A' + 'a');
    }
    if (y >= 'A' && y <= 'Z') {
      y = static_cast<char>(y - 'A' + 'a');
    }
    if (x != y) {
      return false;
    }
  }
  return true;
}

std::string HexEncode(std::string_view bytes) {
  std::string out;
  out.reserve(2 * bytes.size());
  for (char c : bytes) {
    const auto b = static_cast<unsigned char>(c);
    out.push_back(kLowerHexDigits[b >> 4]);
    out.push_back(kLowerHexDigits[b & 0xf]);
  }
  return out;
}

void AppendPercentEscape(std::string& out, unsigned char b) {
  out.push_back('%');
  out.push_back(kUpperHexDigits[b >> 4]);
  out.push_back(kUpperHexDigits[b & 0xf]);
}

std::string QueryEscape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    const auto b = static_cast<unsigned char>(c);
    if ((b >= 'A' && b <= 'Z') || (b >= 'a' && b <= 'z') || (b >= '0' && b <= '9') || c == '-' ||
        c == '_' || c == '.' || c == '~') {
      out.push_back(c);
    } else if (c == ' ') {
      out.push_back('+');
    } else {
      AppendPercentEscape(out, b);
    }
  }
  return out;
}

namespace {

// The character a one-letter escape (as in "\n") stands for; NUL for a letter that is none.
char singleEscape(char c) {
  switch (c) {
    case 'a':
      return '\a';
    case 'b':
      return '\b';
    case 'f':
      return '\f';
    case 'n':
      return '\n';
    case 'r':
      return '\r';
    case 't':
      return '\t';
    case 'v':
      return '\v';
    case '\\':
      return '\\';
    default:
      return '\0';
  }
}

// The digits of a "\x", "\u" or "\U" escape (`kind`), at the start of `s`: a byte for
// "\x", a code point (no surrogate) for the others; false on a syntax error.
bool unquoteHexEscape(std::string_view& s, char kind, std::string& out) {
  size_t n = kind == 'x' ? 2 : (kind == 'u' ? 4 : 8);
  if (s.size() < n) {
    return false;
  }
  uint32_t v = 0;
  for (size_t j = 0; j < n; ++j) {
    int x = HexDigitValue(s[j]);
    if (x < 0) {
      return false;
    }
    v = (v << 4) | static_cast<uint32_t>(x);
  }
  s.remove_prefix(n);
  if (kind == 'x') {
    out.push_back(static_cast<char>(v));
    return true;
  }
  if (v > kMaxRune || (v >= 0xD800 && v <= 0xDFFF)) {
    return false;
  }
  AppendRune(out, v);
  return true;
}

// An octal escape of three digits, `first` already taken and two more at the start of `s`;
// at most 255. False on a syntax error.
bool unquoteOctalEscape(std::string_view& s, char first, std::string& out) {
  uint32_t v = static_cast<uint32_t>(first - '0');
  if (s.size() < 2) {
    return false;
  }
  for (size_t j = 0; j < 2; ++j) {
    int x = s[j] - '0';
    if (x < 0 || x > 7) {
      return false;
    }
    v = (v << 3) | static_cast<uint32_t>(x);
  }
  s.remove_prefix(2);
  if (v > 255) {
    return false;
  }
  out.push_back(static_cast<char>(v));
  return true;
}

// One possibly escaped character of a quoted text; false on a syntax error.
bool unquoteChar(std::string_view& s, char quote, std::string& out) {
  if (s.empty()) {
    return false;
  }
  char c = s[0];
  if (c == quote && (quote == '\'' || quote == '"')) {
    return false;
  }
  if (static_cast<unsigned char>(c) >= 0x80) {
    DecodedRune d = DecodeRune(s, 0);
    AppendRune(out, d.rune);
    s.remove_prefix(static_cast<size_t>(d.size));
    return true;
  }
  if (c != '\\') {
    out.push_back(c);
    s.remove_prefix(1);
    return true;
  }
  if (s.size() <= 1) {
    return false;
  }
  c = s[1];
  s.remove_prefix(2);
  if (char e = singleEscape(c); e != '\0') {
    out.push_back(e);
    return true;
  }
  if (c == '\'' || c == '"') {
    if (c != quote) {
      return false;
    }
    out.push_back(c);
    return true;
  }
  if (c == 'x' || c == 'u' || c == 'U') {
    return unquoteHexEscape(s, c, out);
  }
  if (c >= '0' && c <= '7') {
    return unquoteOctalEscape(s, c, out);
  }
  return false;
}

}  // namespace

std::string Quote(std::string_view s) { return quoteWith(s, '"', false); }
std::string QuoteASCII(std::string_view s) { return quoteWith(s, '"', true); }

std::string QuoteRune(char32_t r, bool ascii) {
  if (r > kMaxRune || (r >= 0xD800 && r <= 0xDFFF)) {
    r = kRuneError;
  }
  std::string out = "'";
  appendEscapedRune(out, r, '\'', ascii);
  out.push_back('\'');
  return out;
}

bool CanBackquote(std::string_view s) {
  for (size_t i = 0; i < s.size();) {
    DecodedRune d = DecodeRune(s, i);
    i += static_cast<size_t>(d.size);
    if (d.size > 1) {
      if (d.rune == 0xFEFF) {
        return false;
      }
      continue;
    }
    if (d.rune == kRuneError || (d.rune < ' ' && d.rune != '\t') || d.rune == '`' ||
        d.rune == 0x7F) {
      return false;
    }
  }
  return true;
}

runtime::Result<std::string> Unquote(std::string_view in) {
  const runtime::Error syntax("invalid syntax");
  if (in.size() < 2) {
    return syntax;
  }
  char quote = in[0];
  size_t end = in.find(quote, 1);
  if (end == std::string_view::npos) {
    return syntax;
  }
  if (quote == '`') {
    if (end != in.size() - 1) {
      return syntax;
    }
    std::string out;
    for (char c : in.substr(1, end - 1)) {
      if (c != '\r') {  // carriage returns are dropped from raw texts
        out.push_back(c);
      }
    }
    return out;
  }
  if (quote != '"' && quote != '\'') {
    return syntax;
  }
  std::string_view body = in.substr(1);
  std::string out;
  while (!body.empty() && body[0] != quote) {
    if (body[0] == '\n' || !unquoteChar(body, quote, out)) {
      return syntax;
    }
    if (quote == '\'') {
      break;
    }
  }
  if (body.empty() || body[0] != quote || body.size() != 1) {
    return syntax;
  }
  if (quote == '\'' && out.empty()) {
    return syntax;
  }
  return out;
}

// ---- Durations ---------------------------------------------------------------------------

namespace {

// Writes the fraction of v/10^prec (".12345") before position w of buf, trailing zeros and
// a zero fraction left out; returns the new start and v/10^prec.
size_t fmtFrac(char* buf, size_t w, uint64_t v, int prec, uint64_t* rest) {
  bool print = false;
  for (int i = 0; i < prec; ++i) {
    uint64_t digit = v % 10;
    print = print || digit != 0;
    if (print) {
      buf[--w] = static_cast<char>('0' + digit);
    }
    v /= 10;
  }
  if (print) {
    buf[--w] = '.';
  }
  *rest = v;
  return w;
}

size_t fmtInt(char* buf, size_t w, uint64_t v) {
  if (v == 0) {
    buf[--w] = '0';
  } else {
    while (v > 0) {
      buf[--w] = static_cast<char>('0' + v % 10);
      v /= 10;
    }
  }
  return w;
}

}  // namespace

std::string FormatDuration(std::chrono::nanoseconds d) {
  char buf[40];
  size_t w = sizeof(buf);
  int64_t n = d.count();
  bool neg = n < 0;
  uint64_t u = neg ? (~static_cast<uint64_t>(n) + 1) : static_cast<uint64_t>(n);
  constexpr uint64_t kSecond = 1'000'000'000;
  if (u < kSecond) {
    int prec = 0;
    buf[--w] = 's';
    if (u == 0) {
      return "0s";
    } else if (u < 1000) {
      buf[--w] = 'n';
    } else if (u < 1'000'000) {
      prec = 3;
      buf[--w] = '\xB5';  // "µ" is C2 B5
      buf[--w] = '\xC2';
    } else {
      prec = 6;
      buf[--w] = 'm';
    }
    w = fmtFrac(buf, w, u, prec, &u);
    w = fmtInt(buf, w, u);
  } else {
    buf[--w] = 's';
    w = fmtFrac(buf, w, u, 9, &u);
    w = fmtInt(buf, w, u % 60);
    u /= 60;
    if (u > 0) {
      buf[--w] = 'm';
      w = fmtInt(buf, w, u % 60);
      u /= 60;
      if (u > 0) {
        buf[--w] = 'h';
        w = fmtInt(buf, w, u);
      }
    }
  }
  if (neg) {
    buf[--w] = '-';
  }
  return std::string(buf + w, sizeof(buf) - w);
}

namespace {

constexpr uint64_t kDurationLimit = uint64_t{1} << 63;

// The decimal digits at the start of `s`, taken off it; false when their value passes
// 2^63. No digits reads as 0 (`digits` tells).
bool leadingInt(std::string_view& s, uint64_t& v, bool& digits) {
  v = 0;
  size_t i = 0;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (v > kDurationLimit / 10) {
      return false;
    }
    v = v * 10 + static_cast<uint64_t>(s[i] - '0');
    if (v > kDurationLimit) {
      return false;
    }
  }
  digits = i > 0;
  s.remove_prefix(i);
  return true;
}

// The digits after a decimal point at the start of `s`, taken off it: their value `f` and
// the power of ten `scale` that divides it. Digits past 63 bits are too small to matter and
// are dropped. Whether there were any digits.
bool leadingFraction(std::string_view& s, uint64_t& f, double& scale) {
  f = 0;
  scale = 1;
  size_t j = 0;
  bool overflow = false;
  for (; j < s.size() && s[j] >= '0' && s[j] <= '9'; ++j) {
    if (overflow) {
      continue;
    }
    if (f > (std::numeric_limits<int64_t>::max() - 9) / 10) {
      overflow = true;
      continue;
    }
    f = f * 10 + static_cast<uint64_t>(s[j] - '0');
    scale *= 10;
  }
  s.remove_prefix(j);
  return j > 0;
}

// Nanoseconds in one of the unit `name`; 0 for an unknown unit.
uint64_t durationUnit(std::string_view name) {
  if (name == "ns") {
    return 1;
  }
  if (name == "us" || name == "\xC2\xB5s" || name == "\xCE\xBCs") {  // "µs", "μs"
    return 1000;
  }
  if (name == "ms") {
    return 1'000'000;
  }
  if (name == "s") {
    return 1'000'000'000;
  }
  if (name == "m") {
    return 60'000'000'000;
  }
  if (name == "h") {
    return 3'600'000'000'000;
  }
  return 0;
}

}  // namespace

runtime::Result<std::chrono::nanoseconds> ParseDuration(std::string_view orig) {
  auto invalid = [&] { return runtime::Error("time: invalid duration " + Quote(orig)); };
  std::string_view s = orig;
  uint64_t d = 0;
  bool neg = false;
  if (!s.empty() && (s[0] == '-' || s[0] == '+')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s == "0") {
    return std::chrono::nanoseconds(0);
  }
  if (s.empty()) {
    return invalid();
  }
  while (!s.empty()) {
    if (!(s[0] == '.' || (s[0] >= '0' && s[0] <= '9'))) {
      return invalid();
    }
    uint64_t v = 0;
    bool pre = false;
    if (!leadingInt(s, v, pre)) {
      return invalid();
    }
    uint64_t f = 0;
    double scale = 1;
    bool post = false;
    if (!s.empty() && s[0] == '.') {
      s.remove_prefix(1);
      post = leadingFraction(s, f, scale);
    }
    if (!pre && !post) {
      return invalid();
    }
    size_t u = 0;
    for (; u < s.size() && s[u] != '.' && !(s[u] >= '0' && s[u] <= '9'); ++u) {
    }
    if (u == 0) {
      return runtime::Error("time: missing unit in duration " + Quote(orig));
    }
    std::string_view unitName = s.substr(0, u);
    s.remove_prefix(u);
    uint64_t unit = durationUnit(unitName);
    if (unit == 0) {
      return runtime::Error("time: unknown unit " + Quote(unitName) + " in duration " +
                            Quote(orig));
    }
    if (v > kDurationLimit / unit) {
      return invalid();
    }
    v *= unit;
    if (f > 0) {
      v += static_cast<uint64_t>(static_cast<double>(f) * (static_cast<double>(unit) / scale));
      if (v > kDurationLimit) {
        return invalid();
      }
    }
    d += v;
    if (d > kDurationLimit) {
      return invalid();
    }
  }
  if (neg) {
    return std::chrono::nanoseconds(static_cast<int64_t>(~d + 1));
  }
  if (d > kDurationLimit - 1) {
    return invalid();
  }
  return std::chrono::nanoseconds(static_cast<int64_t>(d));
}

// ---- Time --------------------------------------------------------------------------------

std::string FormatTime(std::chrono::system_clock::time_point t) {
  auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  int64_t secs = ns / 1'000'000'000;
  int64_t frac = ns % 1'000'000'000;
  if (frac < 0) {
    frac += 1'000'000'000;
    secs -= 1;
  }
  time_t tt = static_cast<time_t>(secs);
  struct tm tm {};
  localtime_r(&tt, &tm);
  char buf[64];
  size_t n = strftime(buf, sizeof(buf), "%Y-%m-%d %H:%M:%S", &tm);
  std::string out(buf, n);
  if (frac != 0) {
    char fbuf[16];
    snprintf(fbuf, sizeof(fbuf), ".%09lld", static_cast<long long>(frac));
    std::string f(fbuf);
    while (f.back() == '0') {
      f.pop_back();
    }
    out += f;
  }
  long off = tm.tm_gmtoff;
  char sign = off < 0 ? '-' : '+';
  if (off < 0) {
    off = -off;
  }
  snprintf(buf, sizeof(buf), " %c%02ld%02ld ", sign, off / 3600, (off / 60) % 60);
  out += buf;
  if (tm.tm_zone != nullptr && tm.tm_zone[0] != '\0') {
    out += tm.tm_zone;
  } else {
    out += std::string(buf + 1, 5);
  }
  return out;
}

// ---- Numbers -----------------------------------------------------------------------------

namespace {

struct Digits {
  bool neg = false;
  std::string d;  // significant digits, no leading zeros ("" for zero)
  int dp = 0;     // decimal point position: value = 0.d * 10^dp
};

// Splits to_chars scientific output "-1.2345e+06" into digits and point position.
Digits parseScientific(std::string_view s) {
  Digits out;
  size_t i = 0;
  if (i < s.size() && s[i] == '-') {
    out.neg = true;
    ++i;
  }
  size_t e = s.find('e', i);
  for (size_t k = i; k < e; ++k) {
    if (s[k] != '.') {
      out.d.push_back(s[k]);
    }
  }
  int exp = 0;
  std::from_chars(s.data() + e + 1 + (s[e + 1] == '+' ? 1 : 0), s.data() + s.size(), exp);
  out.dp = exp + 1;
  while (!out.d.empty() && out.d.back() == '0') {
    out.d.pop_back();
  }
  if (out.d.empty()) {
    out.dp = 0;
  }
  return out;
}

Digits digitsOf(double v, int bitSize, int sigDigits /* -1 shortest */) {
  char buf[512];
  std::to_chars_result r;
  if (sigDigits < 0) {
    r = bitSize == 32 ? std::to_chars(buf, buf + sizeof(buf), static_cast<float>(v),
                                      std::chars_format::scientific)
                      : std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific);
  } else {
    int p = sigDigits > 0 ? sigDigits - 1 : 0;
    r = std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::scientific, p);
  }
  Digits d = parseScientific(std::string_view(buf, static_cast<size_t>(r.ptr - buf)));
  if (std::signbit(v)) {
    d.neg = true;
  }
  return d;
}

// %e: -d.ddddde±dd
void fmtE(std::string& out, const Digits& d, int prec, char fmt) {
  if (d.neg) {
    out.push_back('-');
  }
  out.push_back(d.d.empty() ? '0' : d.d[0]);
  if (prec > 0) {
    out.push_back('.');
    int i = 1;
    int m = std::min(static_cast<int>(d.d.size()), prec + 1);
    if (i < m) {
      out.append(d.d, static_cast<size_t>(i), static_cast<size_t>(m - i));
      i = m;
    }
    for (; i <= prec; ++i) {
      out.push_back('0');
    }
  }
  out.push_back(fmt);
  int exp = d.dp - 1;
  if (d.d.empty()) {
    exp = 0;
  }
  out.push_back(exp < 0 ? '-' : '+');
  if (exp < 0) {
    exp = -exp;
  }
  if (exp < 10) {
    out.push_back('0');
    out.push_back(static_cast<char>('0' + exp));
  } else {
    out += std::to_string(exp);
  }
}

// %f: -ddddddd.ddddd
void fmtF(std::string& out, const Digits& d, int prec) {
  if (d.neg) {
    out.push_back('-');
  }
  int nd = static_cast<int>(d.d.size());
  if (d.dp > 0) {
    int m = std::min(nd, d.dp);
    out.append(d.d, 0, static_cast<size_t>(m));
    for (; m < d.dp; ++m) {
      out.push_back('0');
    }
  } else {
    out.push_back('0');
  }
  if (prec > 0) {
    out.push_back('.');
    for (int i = 1; i <= prec; ++i) {
      int j = d.dp + i - 1;
      out.push_back(j >= 0 && j < nd ? d.d[static_cast<size_t>(j)] : '0');
    }
  }
}

// 'g' with shortest digits and a chosen exponent threshold.
std::string shortestG(double v, int eprec) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  Digits d = digitsOf(v, 64, -1);
  int nd = static_cast<int>(d.d.size());
  int exp = d.dp - 1;
  std::string out;
  if (nd > 0 && (exp < -4 || exp >= eprec)) {
    fmtE(out, d, nd - 1, 'e');
  } else {
    fmtF(out, d, std::max(nd - d.dp, 0));
  }
  return out;
}

}  // namespace

void AppendFloat(std::string& out, double v, char fmt, int prec, int bitSize) {
  // Narrowed first: a double above the float range becomes an infinity here, and the digit
  // routines below know nothing of infinities ("inf" has no exponent to find).
  if (bitSize == 32) {
    v = static_cast<double>(static_cast<float>(v));
  }
  if (std::isnan(v)) {
    out += "NaN";
    return;
  }
  if (std::isinf(v)) {
    out += v > 0 ? "+Inf" : "-Inf";
    return;
  }
  bool shortest = prec < 0;
  if (fmt == 'f' || fmt == 'F') {
    if (shortest) {
      Digits d = digitsOf(v, bitSize, -1);
      fmtF(out, d, std::max(static_cast<int>(d.d.size()) - d.dp, 0));
    } else {
      char buf[1100];
      auto r =
          std::to_chars(buf, buf + sizeof(buf), v, std::chars_format::fixed, std::min(prec, 1000));
      if (r.ec == std::errc()) {
        out.append(buf, static_cast<size_t>(r.ptr - buf));
      }
    }
    return;
  }
  if (fmt == 'e' || fmt == 'E') {
    Digits d = digitsOf(v, bitSize, shortest ? -1 : prec + 1);
    fmtE(out, d, shortest ? std::max(static_cast<int>(d.d.size()) - 1, 0) : prec, fmt);
    return;
  }
  if (fmt == 'g' || fmt == 'G') {
    int p = prec;
    if (!shortest && p == 0) {
      p = 1;
    }
    Digits d = digitsOf(v, bitSize, shortest ? -1 : p);
    int nd = static_cast<int>(d.d.size());
    if (shortest) {
      p = nd;
    }
    int eprec = p;
    if (eprec > nd && nd >= d.dp) {
      eprec = nd;
    }
    if (shortest) {
      eprec = 6;
    }
    int exp = d.dp - 1;
    if (nd == 0) {
      exp = 0;
    }
    if (exp < -4 || exp >= eprec) {
      if (p > nd) {
        p = nd;
      }
      fmtE(out, d, std::max(p - 1, 0), fmt == 'g' ? 'e' : 'E');
      return;
    }
    if (p > d.dp) {
      p = nd;
    }
    fmtF(out, d, std::max(p - d.dp, 0));
    return;
  }
  out.push_back('%');
  out.push_back(fmt);
}

std::string FormatNumber(double v) { return shortestG(v, 21); }

std::string FormatPlainDecimal(double v) {
  std::string out;
  AppendFloat(out, v, 'f', -1);
  return out;
}

std::string FormatJsonFileNumber(double v) { return shortestG(v, 6); }

std::string FormatJsonNumber(double v) {
  if (!std::isfinite(v)) {
    return "null";  // JSON has no NaN or infinities
  }
  double a = std::fabs(v);
  std::string out;
  if (a != 0 && (a < 1e-6 || a >= 1e21)) {
    AppendFloat(out, v, 'e', -1);
    // e-07 reads e-7 in JSON encoders.
    size_t n = out.size();
    if (n >= 4 && out[n - 4] == 'e' && out[n - 3] == '-' && out[n - 2] == '0') {
      out.erase(n - 2, 1);
    }
  } else {
    AppendFloat(out, v, 'f', -1);
  }
  return out;
}

std::string FormatBool(bool b) { return b ? "true" : "false"; }

std::string FormatList(const std::vector<std::string>& items) {
  std::string out = "[";
  for (size_t i = 0; i < items.size(); ++i) {
    if (i > 0) {
      out.push_back(' ');
    }
    out += items[i];
  }
  out.push_back(']');
  return out;
}

std::string MaskUriUserinfo(std::string_view uri) {
  const std::size_t sep = uri.find("://");
  const std::size_t start = sep == std::string_view::npos ? 0 : sep + 3;
  const std::size_t at = uri.rfind('@');
  if (at == std::string_view::npos || at <= start) {
    return std::string(uri);
  }
  std::string out(uri.substr(0, start));
  out += "xxxxx";
  out += uri.substr(at);
  return out;
}

// ---- Paths -------------------------------------------------------------------------------

std::string CleanPath(std::string_view path) {
  if (path.empty()) {
    return ".";
  }
  bool rooted = path[0] == '/';
  size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;
  if (rooted) {
    out.push_back('/');
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (path[r] == '/') {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || path[r + 1] == '/')) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || path[r + 2] == '/')) {
      r += 2;
      if (out.size() > dotdot) {
        // Back up to the previous '/' (or the root), dropping the last element.
        size_t w = out.size() - 1;
        while (w > dotdot && out[w] != '/') {
          --w;
        }
        out.resize(w);
      } else if (!rooted) {
        if (!out.empty()) {
          out.push_back('/');
        }
        out += "..";
        dotdot = out.size();
      }
    } else {
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) {
        out.push_back('/');
      }
      for (; r < n && path[r] != '/'; ++r) {
        out.push_back(path[r]);
      }
    }
  }
  if (out.empty()) {
    return ".";
  }
  return out;
}

std::string JoinPath(const std::vector<std::string_view>& parts) {
  std::string buf;
  for (std::string_view e : parts) {
    if (!buf.empty() || !e.empty()) {
      if (!buf.empty()) {
        buf.push_back('/');
      }
      buf.append(e);
    }
  }
  if (buf.empty()) {
    return "";
  }
  return CleanPath(buf);
}

}  // namespace hux::text
