#include <charconv>
#include <cstdint>
#include <string>
#include <vector>

#include "net/proxy/proxy.h"

namespace hux::proxy {

namespace {

constexpr uint8_t kVersion = 5;
constexpr uint8_t kAuthNone = 0;
constexpr uint8_t kAuthUserPass = 2;
constexpr uint8_t kAuthUnacceptable = 255;
constexpr uint8_t kCmdConnect = 1;
constexpr uint8_t kAtypIPv4 = 1;
constexpr uint8_t kAtypDomain = 3;
constexpr uint8_t kAtypIPv6 = 4;

// Texts of the connect reply codes; 9 and above read "unknown error".
const char* replyText(uint8_t code) {
  static const char* const kTexts[] = {
      "",
      "general failure",
      "connection forbidden",
      "network unreachable",
      "host unreachable",
      "connection refused",
      "TTL expired",
      "command not supported",
      "address type not supported",
  };
  return code < std::size(kTexts) ? kTexts[code] : "unknown error";
}

// strconv.Atoi: an optional sign and decimal digits, within 64 bits.
bool atoi(std::string_view s, long long& out) {
  if (!s.empty() && s[0] == '+') {
    s.remove_prefix(1);
    if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
      return false;
    }
  }
  auto [p, ec] = std::from_chars(s.data(), s.data() + s.size(), out);
  return !s.empty() && ec == std::errc() && p == s.data() + s.size();
}

}  // namespace

runtime::Result<net::ConnPtr> Socks5::DialContext(const net::Context& ctx,
                                                  std::string_view network,
                                                  std::string_view address) {
  if (network != "tcp" && network != "tcp6" && network != "tcp4") {
    return runtime::Error("proxy: no support for SOCKS5 proxy connections of type " +
                          std::string(network));
  }
  auto dialed = forward_->DialContext(ctx, network_, addr_);
  if (!dialed) {
    return dialed.Err();
  }
  net::ConnPtr conn = std::move(*dialed);  // closed on every error return below
  // The exchange ends by the caller's deadline at the latest: a proxy that stops answering
  // must not hold the caller past its own limit.
  conn->SetContext(ctx);

  auto hp = net::SplitHostPort(address);
  if (!hp) {
    return hp.Err();
  }
  long long port = 0;
  if (!atoi(hp->port, port)) {
    return runtime::Error("proxy: failed to parse port number: " + hp->port);
  }
  if (port < 1 || port > 0xffff) {
    return runtime::Error("proxy: port number out of range: " + hp->port);
  }
  auto ioFail = [&](const char* what, const runtime::Status& st) {
    return runtime::Error(std::string(what) + addr_ + ": " + st.Err().Message());
  };

  std::vector<uint8_t> buf;
  buf.reserve(16 + hp->host.size());
  buf.push_back(kVersion);
  if (!user_.empty() && user_.size() <= 255 && password_.size() <= 255) {
    buf.insert(buf.end(), {2, kAuthNone, kAuthUserPass});
  } else {
    buf.insert(buf.end(), {1, kAuthNone});
  }
  if (auto st = conn->WriteAll(buf.data(), buf.size()); !st) {
    return ioFail("proxy: failed to write greeting to SOCKS5 proxy at ", st);
  }
  uint8_t reply[4] = {};
  if (auto st = conn->ReadFull(reply, 2); !st) {
    return ioFail("proxy: failed to read greeting from SOCKS5 proxy at ", st);
  }
  if (reply[0] != kVersion) {
    return runtime::Error("proxy: SOCKS5 proxy at " + addr_ + " has unexpected version " +
                          std::to_string(reply[0]));
  }
  if (reply[1] == kAuthUnacceptable) {
    return runtime::Error("proxy: SOCKS5 proxy at " + addr_ + " requires authentication");
  }
  if (reply[1] == kAuthUserPass) {
    // The password only ever goes to the proxy; it is never put into a text.
    buf.clear();
    buf.push_back(1);
    buf.push_back(static_cast<uint8_t>(user_.size()));
    buf.insert(buf.end(), user_.begin(), user_.end());
    buf.push_back(static_cast<uint8_t>(password_.size()));
    buf.insert(buf.end(), password_.begin(), password_.end());
    auto st = conn->WriteAll(buf.data(), buf.size());
    std::fill(buf.begin(), buf.end(), 0);
    if (!st) {
      return ioFail("proxy: failed to write authentication request to SOCKS5 proxy at ", st);
    }
    if (auto rd = conn->ReadFull(reply, 2); !rd) {
      return ioFail("proxy: failed to read authentication reply from SOCKS5 proxy at ", rd);
    }
    if (reply[1] != 0) {
      return runtime::Error("proxy: SOCKS5 proxy at " + addr_ +
                            " rejected username/password");
    }
  }

  buf.clear();
  buf.insert(buf.end(), {kVersion, kCmdConnect, 0});
  if (auto ip = net::IpAddr::Parse(hp->host)) {
    const auto& b = ip->Bytes16();
    if (ip->Is4()) {
      buf.push_back(kAtypIPv4);
      buf.insert(buf.end(), b.begin() + 12, b.end());
    } else {
      buf.push_back(kAtypIPv6);
      buf.insert(buf.end(), b.begin(), b.end());
    }
  } else {
    if (hp->host.size() > 255) {
      return runtime::Error("proxy: destination hostname too long: " + hp->host);
    }
    buf.push_back(kAtypDomain);
    buf.push_back(static_cast<uint8_t>(hp->host.size()));
    buf.insert(buf.end(), hp->host.begin(), hp->host.end());
  }
  buf.push_back(static_cast<uint8_t>(port >> 8));
  buf.push_back(static_cast<uint8_t>(port & 0xff));
  if (auto st = conn->WriteAll(buf.data(), buf.size()); !st) {
    return ioFail("proxy: failed to write connect request to SOCKS5 proxy at ", st);
  }
  if (auto st = conn->ReadFull(reply, 4); !st) {
    return ioFail("proxy: failed to read connect reply from SOCKS5 proxy at ", st);
  }
  if (const char* failure = replyText(reply[1]); *failure != '\0') {
    return runtime::Error("proxy: SOCKS5 proxy at " + addr_ + " failed to connect: " + failure);
  }
  size_t boundLen = 0;
  switch (reply[3]) {
    case kAtypIPv4:
      boundLen = 4;
      break;
    case kAtypIPv6:
      boundLen = 16;
      break;
    case kAtypDomain: {
      uint8_t len = 0;
      if (auto st = conn->ReadFull(&len, 1); !st) {
        return ioFail("proxy: failed to read domain length from SOCKS5 proxy at ", st);
      }
      boundLen = len;
      break;
    }
    default:
      return runtime::Error("proxy: got unknown address type " + std::to_string(reply[3]) +
                            " from SOCKS5 proxy at " + addr_);
  }
  uint8_t bound[255];
  if (boundLen > 0) {
    if (auto st = conn->ReadFull(bound, boundLen); !st) {
      return ioFail("proxy: failed to read address from SOCKS5 proxy at ", st);
    }
  }
  if (auto st = conn->ReadFull(bound, 2); !st) {
    return ioFail("proxy: failed to read port from SOCKS5 proxy at ", st);
  }
  conn->SetContext(net::Context{});
  return conn;
}

}  // namespace hux::proxy
