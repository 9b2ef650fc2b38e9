#include "api/json_out.h"

#include <charconv>
#include <cmath>

namespace hux::api {

void JsonOut::beforeValue() {
  if (needComma_) {
    out_.push_back(',');
  }
  needComma_ = true;
}

JsonOut& JsonOut::BeginObject() {
  beforeValue();
  out_.push_back('{');
  needComma_ = false;
  return *this;
}
JsonOut& JsonOut::EndObject() {
  out_.push_back('}');
  needComma_ = true;
  return *this;
}
JsonOut& JsonOut::BeginArray() {
  beforeValue();
  out_.push_back('[');
  needComma_ = false;
  return *this;
}
JsonOut& JsonOut::EndArray() {
  out_.push_back(']');
  needComma_ = true;
  return *this;
}
JsonOut& JsonOut::Key(std::string_view k) {
  beforeValue();
  AppendString(out_, k);
  out_.push_back(':');
  needComma_ = false;
  return *this;
}
JsonOut& JsonOut::String(std::string_view s) {
  beforeValue();
  AppendString(out_, s);
  return *this;
}
JsonOut& JsonOut::Uint(std::uint64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonOut& JsonOut::Int(std::int64_t v) {
  beforeValue();
  out_ += std::to_string(v);
  return *this;
}
JsonOut& JsonOut::Double(double v) {
  beforeValue();
  if (!std::isfinite(v)) {
    if (failure_.empty()) {
      failure_ = std::string("json: unsupported value: ") +
                 (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
    }
    out_ += "null";
    return *this;
  }
  out_ += FormatDouble(v);
  return *this;
}
JsonOut& JsonOut::Bool(bool b) {
  beforeValue();
  out_ += b ? "true" : "false";
  return *this;
}
JsonOut& JsonOut::Null() {
  beforeValue();
  out_ += "null";
  return *this;
}
JsonOut& JsonOut::Raw(std::string_view json) {
  beforeValue();
  out_ += json;
  return *this;
}

std::string JsonOut::FormatDouble(double v) {
  char buf[64];
  double a = std::fabs(v);
  bool sci = a != 0 && (a < 1e-6 || a >= 1e21);
  auto r = std::to_chars(buf, buf + sizeof buf, v,
                         sci ? std::chars_format::scientific : std::chars_format::fixed);
  std::string s(buf, r.ptr);
  if (sci) {
    // "1e-07" -> "1e-7", as JSON encoders write small exponents.
    std::size_t n = s.size();
    if (n >= 4 && s[n - 4] == 'e' && s[n - 3] == '-' && s[n - 2] == '0') {
      s.erase(n - 2, 1);
    }
  }
  return s;
}

void JsonOut::AppendString(std::string& out, std::string_view s) {
  static const char* kHex = "0123456789abcdef";
  out.push_back('"');
  std::size_t i = 0;
  while (i < s.size()) {
    auto c = static_cast<unsigned char>(s[i]);
    if (c < 0x80) {
      switch (c) {
        case '"': out += "\\\""; break;
        case '\\': out += "\\\\"; break;
        case '\n': out += "\\n"; break;
        case '\r': out += "\\r"; break;
        case '\t': out += "\\t"; break;
        case '\b': out += "\\b"; break;
        case '\f': out += "\\f"; break;
        case '<':
        case '>':
        case '&':
          out += "\\u00";
          out.push_back(kHex[c >> 4]);
          out.push_back(kHex[c & 15]);
          break;
        default:
          if (c < 0x20) {
            out += "\\u00";
            out.push_back(kHex[c >> 4]);
            out.push_back(kHex[c & 15]);
          } else {
            out.push_back(static_cast<char>(c));
          }
      }
      ++i;
      continue;
    }
    // Decode one UTF-8 sequence; anything invalid becomes U+FFFD, one byte at a time.
    std::size_t len = 0;
    std::uint32_t cp = 0;
    if (c >= 0xc2 && c <= 0xdf) {
      len = 2;
      cp = c & 0x1f;
    } else if (c >= 0xe0 && c <= 0xef) {
      len = 3;
      cp = c & 0x0f;
    } else if (c >= 0xf0 && c <= 0xf4) {
      len = 4;
      cp = c & 0x07;
    }
    bool ok = len != 0 && i + len <= s.size();
    for (std::size_t k = 1; ok && k < len; ++k) {
      auto cc = static_cast<unsigned char>(s[i + k]);
      if ((cc & 0xc0) != 0x80) {
        ok = false;
      } else {
        cp = (cp << 6) | (cc & 0x3f);
      }
    }
    if (ok) {
      // Overlong forms, surrogates and values past U+10FFFF are invalid.
      if ((len == 3 && cp < 0x800) || (len == 4 && (cp < 0x10000 || cp > 0x10ffff)) ||
          (cp >= 0xd800 && cp <= 0xdfff)) {
        ok = false;
      }
    }
    if (!ok) {
      out += "\\ufffd";
      ++i;
      continue;
    }
    if (cp == 0x2028 || cp == 0x2029) {
      out += cp == 0x2028 ? "\\u2028" : "\\u2029";
    } else {
      out.append(s.substr(i, len));
    }
    i += len;
  }
  out.push_back('"');
}

}  // namespace hux::api
