#include "net/url.h"

#include <cctype>

#include "text/text.h"

namespace hux::net {

namespace {

constexpr std::string_view kHidden = "xxxxx";

bool isHex(char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }
int hexVal(char c) {
  if (c >= '0' && c <= '9') {
    return c - '0';
  }
  return std::tolower(static_cast<unsigned char>(c)) - 'a' + 10;
}

// Percent-decoding; the error names the bad escape as Go does.
runtime::Result<std::string> unescape(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%') {
      if (i + 2 >= s.size() || !isHex(s[i + 1]) || !isHex(s[i + 2])) {
        return runtime::Error("invalid URL escape " + text::Quote(s.substr(i, 3)));
      }
      out.push_back(static_cast<char>(hexVal(s[i + 1]) * 16 + hexVal(s[i + 2])));
      i += 2;
    } else {
      out.push_back(s[i]);
    }
  }
  return out;
}

bool validUserinfo(std::string_view s) {
  for (char c : s) {
    unsigned char u = static_cast<unsigned char>(c);
    if (std::isalnum(u) != 0) {
      continue;
    }
    switch (c) {
      case '-': case '.': case '_': case ':': case '~': case '!': case '$': case '&':
      case '\'': case '(': case ')': case '*': case '+': case ',': case ';': case '=':
      case '%': case '@':
        continue;
      default:
        return false;
    }
  }
  return true;
}

bool validHostChar(char c) {
  unsigned char u = static_cast<unsigned char>(c);
  if (std::isalnum(u) != 0 || u >= 0x80) {
    return true;
  }
  switch (c) {
    case '-': case '.': case '_': case '~': case '!': case '$': case '&': case '\'':
    case '(': case ')': case '*': case '+': case ',': case ';': case '=': case ':':
    case '[': case ']': case '%':
      return true;
    default:
      return false;
  }
}

// ":digits" or "".
bool validOptionalPort(std::string_view p) {
  if (p.empty()) {
    return true;
  }
  if (p[0] != ':') {
    return false;
  }
  for (char c : p.substr(1)) {
    if (c < '0' || c > '9') {
      return false;
    }
  }
  return true;
}

runtime::Result<std::string> parseHost(std::string_view host) {
  if (!host.empty() && host[0] == '[') {
    size_t close = host.rfind(']');
    if (close == std::string_view::npos) {
      return runtime::Error("missing ']' in host");
    }
    std::string_view colonPort = host.substr(close + 1);
    if (!validOptionalPort(colonPort)) {
      return runtime::Error("invalid port " + text::Quote(colonPort) + " after host");
    }
  } else {
    size_t colon = host.rfind(':');
    if (colon != std::string_view::npos) {
      std::string_view colonPort = host.substr(colon);
      if (!validOptionalPort(colonPort)) {
        return runtime::Error("invalid port " + text::Quote(colonPort) + " after host");
      }
    }
  }
  for (char c : host) {
    if (!validHostChar(c)) {
      return runtime::Error("invalid character " + text::Quote(std::string_view(&c, 1)) +
                            " in host name");
    }
  }
  return unescape(host);
}

// Bytes allowed unescaped in a request path or query we send.
bool keepInTarget(char c, bool query) {
  unsigned char u = static_cast<unsigned char>(c);
  if (u <= 0x20 || u >= 0x7f) {
    return false;
  }
  switch (c) {
    case '"': case '<': case '>': case '\\': case '^': case '`': case '{': case '|': case '}':
      return false;
    case '#':
      return false;
    case '?':
      return query;
    default:
      return true;
  }
}

std::string escapeTarget(std::string_view s, bool query) {
  std::string out;
  out.reserve(s.size());
  for (char c : s) {
    if (keepInTarget(c, query)) {
      out.push_back(c);
    } else {
      text::AppendPercentEscape(out, static_cast<unsigned char>(c));
    }
  }
  return out;
}

// `shown` is the text as errors may show it: its user information hidden.
runtime::Error parseError(std::string_view shown, const std::string& why) {
  return runtime::Error("parse " + text::Quote(shown) + ": " + why);
}

}  // namespace

runtime::Result<Url> Url::ParseProxy(std::string_view raw) {
  const size_t sep = raw.find("://");
  const size_t at = raw.rfind('@');
  if (sep == std::string_view::npos || at == std::string_view::npos || at < sep + 3) {
    return Parse(raw);
  }
  const std::string shown = text::MaskUriUserinfo(raw);
  // The rest holds no credentials, so its errors may quote whatever they like.
  auto u = parseShown(std::string(raw.substr(0, sep + 3)) + std::string(raw.substr(at + 1)),
                      shown);
  if (!u) {
    return u;
  }
  const std::string_view userinfo = raw.substr(sep + 3, at - sep - 3);
  for (char c : userinfo) {
    unsigned char b = static_cast<unsigned char>(c);
    if (b < 0x20 || b == 0x7f) {
      return parseError(shown, "net/url: invalid control character in URL");
    }
  }
  // A bad escape is reported without the escape itself: it is a piece of the password.
  const size_t colon = userinfo.find(':');
  auto user = unescape(userinfo.substr(0, colon));
  if (!user) {
    return parseError(shown, "net/url: invalid userinfo");
  }
  u->hasUser_ = true;
  u->user_ = std::move(*user);
  if (colon != std::string_view::npos) {
    auto pass = unescape(userinfo.substr(colon + 1));
    if (!pass) {
      return parseError(shown, "net/url: invalid userinfo");
    }
    u->hasPassword_ = true;
    u->password_ = std::move(*pass);
  }
  return u;
}

runtime::Result<Url> Url::Parse(std::string_view raw) {
  return parseShown(raw, text::MaskUriUserinfo(raw));
}

runtime::Result<Url> Url::parseShown(std::string_view raw, std::string_view shown) {
  for (char c : raw) {
    unsigned char u = static_cast<unsigned char>(c);
    if (u < 0x20 || u == 0x7f) {
      return parseError(shown, "net/url: invalid control character in URL");
    }
  }
  std::string_view rest = raw;
  if (size_t hash = rest.find('#'); hash != std::string_view::npos) {
    rest = rest.substr(0, hash);
  }
  if (rest.empty()) {
    return parseError(shown, "empty url");
  }
  Url u;
  // Scheme: a letter, then letters, digits, "+", "-", "." up to ":".
  for (size_t i = 0; i < rest.size(); ++i) {
    unsigned char c = static_cast<unsigned char>(rest[i]);
    if (std::isalpha(c) != 0) {
      continue;
    }
    if (std::isdigit(c) != 0 || c == '+' || c == '-' || c == '.') {
      if (i == 0) {
        break;
      }
      continue;
    }
    if (c == ':') {
      if (i == 0) {
        return parseError(shown, "missing protocol scheme");
      }
      u.scheme_ = std::string(rest.substr(0, i));
      for (char& s : u.scheme_) {
        s = static_cast<char>(std::tolower(static_cast<unsigned char>(s)));
      }
      rest = rest.substr(i + 1);
    }
    break;
  }
  if (size_t q = rest.find('?'); q != std::string_view::npos) {
    u.query_ = std::string(rest.substr(q + 1));
    rest = rest.substr(0, q);
  }
  if (rest.substr(0, 1) != "/") {
    if (!u.scheme_.empty()) {
      // scheme:opaque (as "mailto:x"); no host, kept as opaque.
      u.opaque_ = true;
      u.path_ = std::string(rest);
      return u;
    }
    size_t colon = rest.find(':');
    if (colon != std::string_view::npos && colon < rest.find('/')) {
      return parseError(shown, "first path segment in URL cannot contain colon");
    }
  }
  if ((!u.scheme_.empty() || raw.substr(0, 2) == "//") && rest.substr(0, 2) == "//") {
    std::string_view authority = rest.substr(2);
    size_t slash = authority.find('/');
    rest = slash == std::string_view::npos ? std::string_view() : authority.substr(slash);
    if (slash != std::string_view::npos) {
      authority = authority.substr(0, slash);
    }
    size_t at = authority.rfind('@');
    std::string_view hostPart = authority;
    if (at != std::string_view::npos) {
      std::string_view userinfo = authority.substr(0, at);
      hostPart = authority.substr(at + 1);
      if (!validUserinfo(userinfo)) {
        return parseError(shown, "net/url: invalid userinfo");
      }
      u.hasUser_ = true;
      size_t colon = userinfo.find(':');
      auto user = unescape(userinfo.substr(0, colon));
      if (!user) {
        return parseError(shown, user.Err().Message());
      }
      u.user_ = std::move(*user);
      if (colon != std::string_view::npos) {
        auto pass = unescape(userinfo.substr(colon + 1));
        if (!pass) {
          return parseError(shown, pass.Err().Message());
        }
        u.hasPassword_ = true;
        u.password_ = std::move(*pass);
      }
    }
    auto host = parseHost(hostPart);
    if (!host) {
      return parseError(shown, host.Err().Message());
    }
    u.host_ = std::move(*host);
  }
  auto path = unescape(rest);  // validates the escapes; the escaped form is what we send
  if (!path) {
    return parseError(shown, path.Err().Message());
  }
  u.path_ = std::string(rest);
  return u;
}

std::string Url::Hostname() const {
  std::string_view h = host_;
  if (!h.empty() && h[0] == '[') {
    size_t close = h.find(']');
    return std::string(h.substr(1, close == std::string_view::npos ? h.npos : close - 1));
  }
  size_t colon = h.rfind(':');
  return std::string(colon == std::string_view::npos ? h : h.substr(0, colon));
}

std::string Url::Port() const {
  std::string_view h = host_;
  size_t close = h.rfind(']');
  size_t colon = h.rfind(':');
  if (colon == std::string_view::npos || (close != std::string_view::npos && colon < close)) {
    return "";
  }
  return std::string(h.substr(colon + 1));
}

std::string Url::RequestUri() const {
  std::string out = opaque_ ? path_ : escapeTarget(path_, false);
  if (out.empty()) {
    out.assign(1, '/');
  }
  if (!query_.empty()) {
    out.append("?").append(escapeTarget(query_, true));
  }
  return out;
}

std::string Url::Redacted() const {
  std::string out = scheme_;
  if (!scheme_.empty()) {
    out.append(":");
  }
  if (opaque_) {
    out.append(path_);
  } else {
    if (!host_.empty() || hasUser_) {
      out.append("//");
    }
    if (hasUser_) {
      out.append(user_);
      if (hasPassword_) {
        out.append(":").append(kHidden);
      }
      out.append("@");
    }
    out.append(host_).append(path_);
  }
  if (!query_.empty()) {
    out.append("?").append(query_);
  }
  return out;
}

}  // namespace hux::net
