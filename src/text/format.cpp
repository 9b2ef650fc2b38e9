// Go's fmt verbs over our operands. The layout follows Go's fmt/print.go and format.go so
// that messages written against Go's notation come out byte for byte the same.

#include "text/format.h"

#include <cxxabi.h>

#include <cmath>
#include <cstdlib>
#include <memory>

#include "text/text.h"
#include "text/utf8.h"

namespace hux::text {

namespace {

const char* const kLowerDigits = kLowerHexDigits.data();
const char* const kUpperDigits = kUpperHexDigits.data();

// The "x" of a "0x" prefix, in the case of the digits.
char hexPrefixOf(const char* digits) { return digits == kUpperDigits ? 'X' : 'x'; }

constexpr int kMaxNum = 1'000'000;  // widths and precisions above this are errors

void writePadding(FormatState& st, int n) {
  if (n <= 0) {
    return;
  }
  st.Out().append(static_cast<size_t>(n), st.zero ? '0' : ' ');
}

// Pads to the width counting bytes (the text is ASCII).
void padAscii(FormatState& st, std::string_view s) {
  if (!st.hasWidth || st.width == 0) {
    st.Write(s);
    return;
  }
  int width = st.width - static_cast<int>(s.size());
  if (!st.minus) {
    writePadding(st, width);
    st.Write(s);
  } else {
    st.Write(s);
    writePadding(st, width);
  }
}

std::string_view truncate(const FormatState& st, std::string_view s) {
  if (st.hasPrec) {
    int n = st.prec;
    for (size_t i = 0; i < s.size();) {
      if (n == 0) {
        return s.substr(0, i);
      }
      --n;
      i += static_cast<size_t>(DecodeRune(s, i).size);
    }
  }
  return s;
}

void fmtS(FormatState& st, std::string_view s) { st.Pad(truncate(st, s)); }

void fmtSx(FormatState& st, std::string_view s, const char* digits) {
  int length = static_cast<int>(s.size());
  if (st.hasPrec && st.prec < length) {
    length = st.prec;
  }
  int width = 2 * length;
  if (width > 0) {
    if (st.space) {
      if (st.sharp) {
        width *= 2;
      }
      width += length - 1;
    } else if (st.sharp) {
      width += 2;
    }
  } else {
    if (st.hasWidth) {
      writePadding(st, st.width);
    }
    return;
  }
  if (st.hasWidth && st.width > width && !st.minus) {
    writePadding(st, st.width - width);
  }
  std::string& out = st.Out();
  if (st.sharp) {
    out.push_back('0');
    out.push_back(hexPrefixOf(digits));
  }
  for (int i = 0; i < length; ++i) {
    if (st.space && i > 0) {
      out.push_back(' ');
      if (st.sharp) {
        out.push_back('0');
        out.push_back(hexPrefixOf(digits));
      }
    }
    auto c = static_cast<unsigned char>(s[static_cast<size_t>(i)]);
    out.push_back(digits[c >> 4]);
    out.push_back(digits[c & 0xF]);
  }
  if (st.hasWidth && st.width > width && st.minus) {
    writePadding(st, st.width - width);
  }
}

void fmtQ(FormatState& st, std::string_view s) {
  s = truncate(st, s);
  if (st.sharp && CanBackquote(s)) {
    std::string q = "`";
    q.append(s);
    q.push_back('`');
    st.Pad(q);
    return;
  }
  st.Pad(st.plus ? QuoteASCII(s) : Quote(s));
}

// Go's fmt.fmtInteger.
void fmtInteger(FormatState& st, uint64_t u, int base, bool isSigned, char verb,
                const char* digits) {
  bool negative = isSigned && static_cast<int64_t>(u) < 0;
  if (negative) {
    u = ~u + 1;
  }
  int prec = 0;
  if (st.hasPrec) {
    prec = st.prec;
    if (prec == 0 && u == 0) {
      bool oldZero = st.zero;
      st.zero = false;
      writePadding(st, st.width);
      st.zero = oldZero;
      return;
    }
  } else if (st.zero && !st.minus && st.hasWidth) {
    prec = st.width;
    if (negative || st.plus || st.space) {
      --prec;
    }
  }
  std::string buf;
  if (u == 0) {
    buf.push_back('0');
  }
  while (u > 0) {
    buf.push_back(digits[u % static_cast<uint64_t>(base)]);
    u /= static_cast<uint64_t>(base);
  }
  while (static_cast<int>(buf.size()) < prec) {
    buf.push_back('0');
  }
  if (st.sharp) {
    if (base == 2) {
      buf += "b0";
    } else if (base == 8) {
      if (buf.back() != '0') {
        buf.push_back('0');
      }
    } else if (base == 16) {
      buf.push_back(hexPrefixOf(digits));
      buf.push_back('0');
    }
  }
  if (verb == 'O') {
    buf += "o0";
  }
  if (negative) {
    buf.push_back('-');
  } else if (st.plus) {
    buf.push_back('+');
  } else if (st.space) {
    buf.push_back(' ');
  }
  std::string s(buf.rbegin(), buf.rend());
  bool oldZero = st.zero;
  st.zero = false;
  padAscii(st, s);
  st.zero = oldZero;
}

void fmtC(FormatState& st, uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  std::string s;
  AppendRune(s, r);
  st.Pad(s);
}

void fmtQc(FormatState& st, uint64_t c) {
  char32_t r = c > kMaxRune ? kRuneError : static_cast<char32_t>(c);
  st.Pad(QuoteRune(r, st.plus));
}

void fmtUnicode(FormatState& st, uint64_t u) {
  char buf[32];
  int prec = 4;
  if (st.hasPrec && st.prec > 4) {
    prec = std::min(st.prec, 20);
  }
  snprintf(buf, sizeof(buf), "U+%0*llX", prec, static_cast<unsigned long long>(u));
  std::string s(buf);
  if (st.sharp && u <= kMaxRune && IsPrint(static_cast<char32_t>(u))) {
    s += " '";
    AppendRune(s, static_cast<char32_t>(u));
    s += "'";
  }
  bool oldZero = st.zero;
  st.zero = false;
  st.Pad(s);
  st.zero = oldZero;
}

void fmt0x64(FormatState& st, uint64_t v, bool leading0x) {
  bool sharp = st.sharp;
  st.sharp = leading0x;
  fmtInteger(st, v, 16, false, 'v', kLowerDigits);
  st.sharp = sharp;
}

void integerVerb(FormatState& st, uint64_t v, bool isSigned, char verb, bool sharpVHex) {
  switch (verb) {
    case 'v':
      if (st.sharpV && !isSigned && sharpVHex) {
        fmt0x64(st, v, true);
      } else {
        fmtInteger(st, v, 10, isSigned, verb, kLowerDigits);
      }
      return;
    case 'd':
      fmtInteger(st, v, 10, isSigned, verb, kLowerDigits);
      return;
    case 'b':
      fmtInteger(st, v, 2, isSigned, verb, kLowerDigits);
      return;
    case 'o':
    case 'O':
      fmtInteger(st, v, 8, isSigned, verb, kLowerDigits);
      return;
    case 'x':
      fmtInteger(st, v, 16, isSigned, verb, kLowerDigits);
      return;
    case 'X':
      fmtInteger(st, v, 16, isSigned, verb, kUpperDigits);
      return;
    case 'c':
      fmtC(st, v);
      return;
    case 'q':
      fmtQc(st, v);
      return;
    case 'U':
      fmtUnicode(st, v);
      return;
    default:
      st.BadVerb(verb);
      return;
  }
}

// Go's fmt.fmtFloat: sign handling, NaN/Inf padding and the '#' flag.
void fmtFloatGo(FormatState& st, double v, int size, char verb, int prec) {
  if (st.hasPrec) {
    prec = st.prec;
  }
  std::string num = "+";
  AppendFloat(num, v, verb, prec, size);
  if (num[1] == '-' || num[1] == '+') {
    num.erase(0, 1);
  } else {
    num[0] = '+';
  }
  if (st.space && num[0] == '+' && !st.plus) {
    num[0] = ' ';
  }
  if (num[1] == 'I' || num[1] == 'N') {
    bool oldZero = st.zero;
    st.zero = false;
    if (num[1] == 'N' && !st.space && !st.plus) {
      num.erase(0, 1);
    }
    padAscii(st, num);
    st.zero = oldZero;
    return;
  }
  if (st.sharp && verb != 'b') {
    int digits = 0;
    if (verb == 'v' || verb == 'g' || verb == 'G') {
      digits = prec == -1 ? 6 : prec;
    }
    std::string tail;
    bool hasDecimalPoint = false;
    bool sawNonzeroDigit = false;
    for (size_t i = 1; i < num.size(); ++i) {
      char c = num[i];
      if (c == '.') {
        hasDecimalPoint = true;
      } else if (c == 'e' || c == 'E') {
        tail = num.substr(i);
        num.resize(i);
        break;
      } else {
        if (c != '0') {
          sawNonzeroDigit = true;
        }
        if (sawNonzeroDigit) {
          --digits;
        }
      }
    }
    if (!hasDecimalPoint) {
      if (num.size() == 2 && num[1] == '0') {
        --digits;
      }
      num.push_back('.');
    }
    for (; digits > 0; --digits) {
      num.push_back('0');
    }
    num += tail;
  }
  if (st.plus || num[0] != '+') {
    if (st.zero && !st.minus && st.hasWidth && st.width > static_cast<int>(num.size())) {
      st.Write(num[0]);
      writePadding(st, st.width - static_cast<int>(num.size()));
      st.Write(std::string_view(num).substr(1));
      return;
    }
    padAscii(st, num);
    return;
  }
  padAscii(st, std::string_view(num).substr(1));
}

void errorBadVerb(FormatState& st, std::string_view msg, char verb) {
  // Go prints the error's record: &{%!d(string=msg)}.
  st.Write("&{%!");
  st.Write(verb);
  st.Write("(string=");
  fmtS(st, msg);
  st.Write(")}");
}

}  // namespace

// ---- FormatState -------------------------------------------------------------------------

void FormatState::ClearFlags() {
  plus = minus = sharp = space = zero = plusV = sharpV = hasWidth = hasPrec = false;
  width = prec = 0;
}

void FormatState::Pad(std::string_view s) {
  if (!hasWidth || width == 0) {
    Write(s);
    return;
  }
  int w = width - static_cast<int>(RuneCount(s));
  if (!minus) {
    writePadding(*this, w);
    Write(s);
  } else {
    Write(s);
    writePadding(*this, w);
  }
}

void FormatState::FormatArg(const Arg& a, char verb) {
  const Arg* saved = current_;
  current_ = &a;
  if (!a.Present()) {
    if (verb == 'T' || verb == 'v') {
      Pad("<nil>");
    } else {
      BadVerb(verb);
    }
  } else if (verb == 'T') {
    fmtS(*this, a.TypeName());
  } else {
    a.fn_(*this, a.p_, verb);
  }
  current_ = saved;
}

void FormatState::BadVerb(char verb) {
  Write("%!");
  Write(verb);
  Write('(');
  if (current_ != nullptr && current_->Present() && current_->TypeName() != "<nil>") {
    Write(current_->TypeName());
    Write('=');
    const Arg* saved = current_;
    // Format the value with %v; a value whose %v is itself bad must not recurse.
    char inner = 'v';
    current_ = nullptr;
    saved->fn_(*this, saved->p_, inner);
    current_ = saved;
  } else {
    Write("<nil>");
  }
  Write(')');
}

void FormatState::WriteRecord(std::string_view typeName, std::initializer_list<Field> fields,
                              char verb) {
  if (sharpV) {
    Write(typeName);
    Write('{');
  } else {
    Write('{');
  }
  bool first = true;
  for (const Field& f : fields) {
    if (!first) {
      Write(sharpV ? ", " : " ");
    }
    first = false;
    if (plusV || sharpV) {
      Write(f.name);
      Write(':');
    }
    FormatArg(f.value, verb);
  }
  Write('}');
}

// ---- Built-in formatters -----------------------------------------------------------------

namespace detail {

std::string demangle(const char* mangled) {
  int status = 0;
  std::unique_ptr<char, decltype(&std::free)> d(
      abi::__cxa_demangle(mangled, nullptr, nullptr, &status), &std::free);
  return status == 0 && d ? std::string(d.get()) : std::string(mangled);
}

void formatInt(FormatState& st, int64_t v, char verb) {
  integerVerb(st, static_cast<uint64_t>(v), true, verb, false);
}

void formatUint(FormatState& st, uint64_t v, char verb, bool sharpVHex) {
  integerVerb(st, v, false, verb, sharpVHex);
}

void formatFloat(FormatState& st, double v, bool is32, char verb) {
  int size = is32 ? 32 : 64;
  switch (verb) {
    case 'v':
      fmtFloatGo(st, v, size, 'g', -1);
      return;
    case 'g':
    case 'G':
      fmtFloatGo(st, v, size, verb, -1);
      return;
    case 'f':
    case 'F':
      fmtFloatGo(st, v, size, 'f', 6);
      return;
    case 'e':
    case 'E':
      fmtFloatGo(st, v, size, verb, 6);
      return;
    default:
      st.BadVerb(verb);
      return;
  }
}

void formatBool(FormatState& st, bool v, char verb) {
  if (verb == 't' || verb == 'v') {
    st.Pad(v ? "true" : "false");
  } else {
    st.BadVerb(verb);
  }
}

void formatString(FormatState& st, std::string_view s, char verb) {
  switch (verb) {
    case 'v':
      if (st.sharpV) {
        fmtQ(st, s);
      } else {
        fmtS(st, s);
      }
      return;
    case 's':
      fmtS(st, s);
      return;
    case 'x':
      fmtSx(st, s, kLowerDigits);
      return;
    case 'X':
      fmtSx(st, s, kUpperDigits);
      return;
    case 'q':
      fmtQ(st, s);
      return;
    default:
      st.BadVerb(verb);
      return;
  }
}

void formatChar(FormatState& st, char c, char verb) {
  // A lone char reads as a one-character text for the text verbs and as its code for the
  // number verbs.
  switch (verb) {
    case 'v':
      if (st.sharpV) {
        fmtQc(st, static_cast<unsigned char>(c));
      } else {
        fmtS(st, std::string_view(&c, 1));
      }
      return;
    case 's':
      fmtS(st, std::string_view(&c, 1));
      return;
    default:
      integerVerb(st, static_cast<unsigned char>(c), false, verb, false);
      return;
  }
}

void formatNil(FormatState& st, std::string_view typeName, char verb) {
  if (typeName.empty()) {  // an untyped nil
    if (verb == 'v') {
      st.Pad("<nil>");
    } else {
      st.BadVerb(verb);
    }
    return;
  }
  if (verb == 'v') {
    if (st.sharpV) {
      st.Write('(');
      st.Write(typeName);
      st.Write(")(nil)");
    } else {
      st.Pad("<nil>");
    }
    return;
  }
  st.Write("%!");
  st.Write(verb);
  st.Write('(');
  st.Write(typeName);
  st.Write("=<nil>)");
}

void formatError(FormatState& st, const runtime::Error& e, char verb) {
  switch (verb) {
    case 'v':
      if (st.sharpV) {
        st.Write("&errors.errorString{s:");
        fmtQ(st, e.Message());
        st.Write('}');
        return;
      }
      [[fallthrough]];
    case 's':
    case 'x':
    case 'X':
    case 'q':
      formatString(st, e.Message(), verb);
      return;
    default:
      errorBadVerb(st, e.Message(), verb);
      return;
  }
}

void formatDuration(FormatState& st, std::chrono::nanoseconds d, char verb) {
  switch (verb) {
    case 'v':
      if (st.sharpV) {
        formatInt(st, d.count(), 'd');
        return;
      }
      [[fallthrough]];
    case 's':
    case 'x':
    case 'X':
    case 'q':
      formatString(st, FormatDuration(d), verb);
      return;
    default:
      formatInt(st, d.count(), verb);
      return;
  }
}

void formatWallTime(FormatState& st, std::chrono::system_clock::time_point t, char verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q': {
      bool sharpV = st.sharpV;
      st.sharpV = false;  // no Go-syntax form for times: the text form serves
      formatString(st, FormatTime(t), verb);
      st.sharpV = sharpV;
      return;
    }
    default:
      st.BadVerb(verb);
      return;
  }
}

void formatStringer(FormatState& st, const std::string& s, char verb) {
  switch (verb) {
    case 'v':
    case 's':
    case 'x':
    case 'X':
    case 'q':
      formatString(st, s, verb);
      return;
    default:
      st.BadVerb(verb);
      return;
  }
}

}  // namespace detail

// ---- Printf / Print ----------------------------------------------------------------------

namespace {

// Reads a decimal number at format[i]; {value, present, new index}.
struct ParsedNum {
  int num;
  bool present;
  size_t next;
};

ParsedNum parseNum(std::string_view s, size_t start) {
  if (start >= s.size()) {
    return {0, false, start};
  }
  int num = 0;
  bool present = false;
  size_t i = start;
  for (; i < s.size() && s[i] >= '0' && s[i] <= '9'; ++i) {
    if (num > kMaxNum) {
      return {0, false, s.size()};  // overflow: Go gives up on the rest
    }
    num = num * 10 + (s[i] - '0');
    present = true;
  }
  return {num, present, i};
}

struct Printer {
  FormatState st;
  const Arg* args;
  size_t count;
  bool reordered = false;
  bool goodArgNum = true;

  Printer(std::string& out, const Arg* a, size_t n) : st(out), args(a), count(n) {}

  // An explicit argument index "[n]" at format[i].
  void argNumber(size_t& argNum, std::string_view format, size_t& i, bool& found) {
    found = false;
    if (i >= format.size() || format[i] != '[') {
      return;
    }
    reordered = true;
    for (size_t j = 1; i + j < format.size(); ++j) {
      if (format[i + j] == ']') {
        ParsedNum p = parseNum(format.substr(i + 1, j - 1), 0);
        if (!p.present || p.next != j - 1 || p.num < 1 || static_cast<size_t>(p.num) > count) {
          goodArgNum = false;
          i += j + 1;
          found = true;
          return;
        }
        argNum = static_cast<size_t>(p.num - 1);
        i += j + 1;
        found = true;
        return;
      }
    }
    goodArgNum = false;
  }

  bool intFromArg(size_t& argNum, int& num) {
    bool ok = false;
    num = 0;
    if (argNum < count) {
      if (auto v = args[argNum].AsInt()) {
        if (*v >= -kMaxNum && *v <= kMaxNum) {
          num = static_cast<int>(*v);
          ok = true;
        }
      }
      ++argNum;
    }
    return ok;
  }

  void printArg(const Arg& a, char verb) { st.FormatArg(a, verb); }

  // The flags after a '%' ("#0+- "), from format[i] on; i ends at the first other byte.
  void parseFlags(std::string_view format, size_t& i) {
    for (; i < format.size(); ++i) {
      char c = format[i];
      if (c == '#') {
        st.sharp = true;
      } else if (c == '0') {
        st.zero = !st.minus;
      } else if (c == '+') {
        st.plus = true;
      } else if (c == '-') {
        st.minus = true;
        st.zero = false;
      } else if (c == ' ') {
        st.space = true;
      } else {
        break;
      }
    }
  }

  // The width: '*' takes it from the next argument (a negative one means '-'), else digits.
  void parseWidth(std::string_view format, size_t& i, size_t& argNum, bool& afterIndex) {
    if (i < format.size() && format[i] == '*') {
      ++i;
      st.hasWidth = intFromArg(argNum, st.width);
      if (!st.hasWidth) {
        st.Out() += "%!(BADWIDTH)";
      }
      if (st.width < 0) {
        st.width = -st.width;
        st.minus = true;
        st.zero = false;
      }
      afterIndex = false;
      return;
    }
    ParsedNum p = parseNum(format, i);
    st.width = p.num;
    st.hasWidth = p.present;
    i = p.next;
    if (afterIndex && st.hasWidth) {
      goodArgNum = false;
    }
  }

  // The precision after a '.': '*' takes it from the next argument (a negative one means
  // none), else digits (none read as 0).
  void parsePrecision(std::string_view format, size_t& i, size_t& argNum, bool& afterIndex) {
    if (!(i + 1 < format.size() && format[i] == '.')) {
      return;
    }
    ++i;
    if (afterIndex) {
      goodArgNum = false;
    }
    argNumber(argNum, format, i, afterIndex);
    if (i < format.size() && format[i] == '*') {
      ++i;
      st.hasPrec = intFromArg(argNum, st.prec);
      if (st.prec < 0) {
        st.prec = 0;
        st.hasPrec = false;
      }
      if (!st.hasPrec) {
        st.Out() += "%!(BADPREC)";
      }
      afterIndex = false;
      return;
    }
    ParsedNum p = parseNum(format, i);
    st.prec = p.num;
    st.hasPrec = true;
    i = p.next;
  }

  // The verb at format[i] applied to the argument it names, or the text of what is wrong
  // with it. Verbs are ASCII; a multi-byte one is reported whole.
  void printVerb(std::string_view format, size_t& i, size_t& argNum) {
    std::string& out = st.Out();
    DecodedRune vr = DecodeRune(format, i);
    char verb = vr.size == 1 ? format[i] : '?';
    std::string_view verbText = format.substr(i, static_cast<size_t>(vr.size));
    i += static_cast<size_t>(vr.size);
    if (verb == '%') {
      out.push_back('%');
    } else if (!goodArgNum) {
      out += "%!";
      out.append(verbText);
      out += "(BADINDEX)";
    } else if (argNum >= count) {
      out += "%!";
      out.append(verbText);
      out += "(MISSING)";
    } else if (vr.size != 1) {
      out += "%!";
      out.append(verbText);
      out += "(";
      const Arg& a = args[argNum++];
      out += a.TypeName();
      out += "=";
      st.ClearFlags();
      printArg(a, 'v');
      out += ")";
    } else {
      if (verb == 'v') {
        st.sharpV = st.sharp;
        st.sharp = false;
        st.plusV = st.plus;
        st.plus = false;
      }
      printArg(args[argNum], verb);
      ++argNum;
    }
  }

  // The arguments no verb used, from argNum on, as "%!(EXTRA type=value, ...)".
  void printExtra(size_t argNum) {
    std::string& out = st.Out();
    st.ClearFlags();
    out += "%!(EXTRA ";
    for (size_t k = argNum; k < count; ++k) {
      if (k > argNum) {
        out += ", ";
      }
      out += args[k].TypeName();
      out += "=";
      printArg(args[k], 'v');
    }
    out += ")";
  }

  void doPrintf(std::string_view format) {
    size_t end = format.size();
    size_t argNum = 0;
    bool afterIndex = false;
    std::string& out = st.Out();
    for (size_t i = 0; i < end;) {
      goodArgNum = true;
      size_t lasti = i;
      while (i < end && format[i] != '%') {
        ++i;
      }
      if (i > lasti) {
        out.append(format.substr(lasti, i - lasti));
      }
      if (i >= end) {
        break;
      }
      ++i;  // skip '%'
      st.ClearFlags();
      parseFlags(format, i);
      argNumber(argNum, format, i, afterIndex);
      parseWidth(format, i, argNum, afterIndex);
      parsePrecision(format, i, argNum, afterIndex);
      if (!afterIndex) {
        argNumber(argNum, format, i, afterIndex);
      }
      if (i >= end) {
        out += "%!(NOVERB)";
        break;
      }
      printVerb(format, i, argNum);
    }
    if (!reordered && argNum < count) {
      printExtra(argNum);
    }
  }

  void doPrint(bool ln) {
    bool prevString = false;
    for (size_t k = 0; k < count; ++k) {
      bool isString = args[k].IsString();
      if (k > 0 && (ln || (!isString && !prevString))) {
        st.Write(' ');
      }
      printArg(args[k], 'v');
      prevString = isString;
    }
    if (ln) {
      st.Write('\n');
    }
  }
};

}  // namespace

void appendSprintf(std::string& out, std::string_view format, const Arg* args, size_t count) {
  Printer p(out, args, count);
  p.doPrintf(format);
}

void appendSprint(std::string& out, const Arg* args, size_t count, bool ln) {
  Printer p(out, args, count);
  p.doPrint(ln);
}

std::string sprintfArgs(std::string_view format, const Arg* args, size_t count) {
  std::string out;
  out.reserve(format.size() + 16 * count);
  appendSprintf(out, format, args, count);
  return out;
}

std::string sprintArgs(const Arg* args, size_t count, bool ln) {
  std::string out;
  appendSprint(out, args, count, ln);
  return out;
}

}  // namespace hux::text
