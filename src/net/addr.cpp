#include "net/addr.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>

#include <algorithm>
#include <charconv>
#include <cstring>

namespace hux::net {

namespace {

constexpr std::array<uint8_t, 12> kV4InV6Prefix = {0, 0, 0, 0, 0, 0, 0, 0, 0, 0, 0xff, 0xff};

}  // namespace

std::optional<IpAddr> IpAddr::Parse(std::string_view s) {
  if (s.empty() || s.size() > 64) {
    return std::nullopt;
  }
  std::string text(s);
  IpAddr ip;
  in_addr a4{};
  if (inet_pton(AF_INET, text.c_str(), &a4) == 1) {
    std::memcpy(ip.bytes_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size());
    std::memcpy(ip.bytes_.data() + 12, &a4, 4);
    return ip;
  }
  in6_addr a6{};
  if (inet_pton(AF_INET6, text.c_str(), &a6) == 1) {
    std::memcpy(ip.bytes_.data(), &a6, 16);
    return ip;
  }
  return std::nullopt;
}

bool IpAddr::Is4() const {
  return std::memcmp(bytes_.data(), kV4InV6Prefix.data(), kV4InV6Prefix.size()) == 0;
}

bool IpAddr::IsLoopback() const {
  if (Is4()) {
    return bytes_[12] == 127;
  }
  static constexpr std::array<uint8_t, 16> kV6Loopback = {0, 0, 0, 0, 0, 0, 0, 0,
                                                          0, 0, 0, 0, 0, 0, 0, 1};
  return bytes_ == kV6Loopback;
}

std::optional<IpNet> IpNet::ParseCidr(std::string_view s) {
  size_t slash = s.find('/');
  if (slash == std::string_view::npos) {
    return std::nullopt;
  }
  std::string_view addrText = s.substr(0, slash);
  std::string_view bitsText = s.substr(slash + 1);
  auto ip = IpAddr::Parse(addrText);
  if (!ip || bitsText.empty() || bitsText.size() > 3) {
    return std::nullopt;
  }
  int bits = 0;
  for (char c : bitsText) {
    if (c < '0' || c > '9') {
      return std::nullopt;
    }
    bits = bits * 10 + (c - '0');
  }
  if (bitsText.size() > 1 && bitsText[0] == '0') {
    return std::nullopt;
  }
  // An IPv4 network is one written in dotted form; "::ffff:10.0.0.0/104" is an IPv6 one.
  bool v4 = addrText.find(':') == std::string_view::npos;
  if (bits > (v4 ? 32 : 128)) {
    return std::nullopt;
  }
  IpNet n;
  n.v4_ = v4;
  n.prefix_ = v4 ? bits + 96 : bits;
  std::array<uint8_t, 16> b = ip->Bytes16();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(n.prefix_ - i * 8, 0, 8);
    b[i] = static_cast<uint8_t>(b[i] & (keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff));
  }
  n.base_ = IpAddr::FromBytes16(b);
  return n;
}

bool IpNet::Contains(const IpAddr& ip) const {
  if (v4_ != ip.Is4()) {
    return false;
  }
  const auto& a = ip.Bytes16();
  const auto& b = base_.Bytes16();
  for (int i = 0; i < 16; ++i) {
    int keep = std::clamp(prefix_ - i * 8, 0, 8);
    uint8_t mask = static_cast<uint8_t>(keep == 0 ? 0 : (0xff << (8 - keep)) & 0xff);
    if ((a[i] & mask) != b[i]) {
      return false;
    }
  }
  return true;
}

runtime::Result<HostPort> SplitHostPort(std::string_view address) {
  auto fail = [&](const char* why) {
    return runtime::Error("address " + std::string(address) + ": " + why);
  };
  size_t colon = address.rfind(':');
  if (colon == std::string_view::npos) {
    return fail("missing port in address");
  }
  HostPort hp;
  size_t hostStart = 0;
  size_t hostEnd = colon;
  if (!address.empty() && address[0] == '[') {
    size_t close = address.find(']');
    if (close == std::string_view::npos) {
      return fail("missing ']' in address");
    }
    if (close + 1 == address.size()) {
      return fail("missing port in address");
    }
    if (close + 1 != colon) {
      return fail(address[close + 1] == ':' ? "too many colons in address"
                                             : "missing port in address");
    }
    hostStart = 1;
    hostEnd = close;
    if (address.substr(1).find('[') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
  } else {
    std::string_view host = address.substr(0, colon);
    if (host.find(':') != std::string_view::npos) {
      return fail("too many colons in address");
    }
    if (host.find('[') != std::string_view::npos) {
      return fail("unexpected '[' in address");
    }
    if (host.find(']') != std::string_view::npos) {
      return fail("unexpected ']' in address");
    }
  }
  if (address.substr(colon + 1).find(']') != std::string_view::npos) {
    return fail("unexpected ']' in address");
  }
  hp.host = std::string(address.substr(hostStart, hostEnd - hostStart));
  hp.port = std::string(address.substr(colon + 1));
  return hp;
}

std::string JoinHostPort(std::string_view host, std::string_view port) {
  std::string out;
  if (host.find(':') != std::string_view::npos) {
    out.append("[").append(host).append("]");
  } else {
    out.append(host);
  }
  out.append(":").append(port);
  return out;
}

std::optional<uint16_t> ParsePort(std::string_view s) {
  if (s.empty() || s.size() > 5) {
    return std::nullopt;
  }
  unsigned v = 0;
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || p != s.data() + s.size() || v < 1 || v > 65535) {
    return std::nullopt;
  }
  return static_cast<uint16_t>(v);
}

}  // namespace hux::net
