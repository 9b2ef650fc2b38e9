#include <algorithm>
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

// The destination's port, as the CONNECT request carries it.
runtime::Result<uint16_t> parsePort(const std::string& text) {
  long long port = 0;
  if (!atoi(text, port)) {
    return runtime::Error("proxy: failed to parse port number: " + text);
  }
  if (port < 1 || port > 0xffff) {
    return runtime::Error("proxy: port number out of range: " + text);
  }
  return static_cast<uint16_t>(port);
}

// One client side of the SOCKS5 exchange (RFC 1928, RFC 1929) on a connection to the proxy at
// `proxy`, one method per step in the order the protocol takes them.
class Handshake {
 public:
  Handshake(net::Conn& conn, const std::string& proxy) : conn_(conn), proxy_(proxy) {}

  // The greeting: the methods offered, and the one the proxy picks of them.
  runtime::Result<uint8_t> chooseMethod(bool offerUserPass) {
    std::vector<uint8_t> buf{kVersion};
    if (offerUserPass) {
      buf.insert(buf.end(), {2, kAuthNone, kAuthUserPass});
    } else {
      buf.insert(buf.end(), {1, kAuthNone});
    }
    if (auto st = conn_.WriteAll(buf.data(), buf.size()); !st) {
      return ioFail("proxy: failed to write greeting to SOCKS5 proxy at ", st);
    }
    uint8_t reply[2] = {};
    if (auto st = conn_.ReadFull(reply, 2); !st) {
      return ioFail("proxy: failed to read greeting from SOCKS5 proxy at ", st);
    }
    if (reply[0] != kVersion) {
      return runtime::Error("proxy: SOCKS5 proxy at " + proxy_ + " has unexpected version " +
                            std::to_string(reply[0]));
    }
    if (reply[1] == kAuthUnacceptable) {
      return runtime::Error("proxy: SOCKS5 proxy at " + proxy_ + " requires authentication");
    }
    return reply[1];
  }

  // Username and password, each at most 255 bytes. The password only ever goes to the proxy;
  // it is never put into a text, and its copy is wiped once written.
  runtime::Status authenticate(const std::string& user, const std::string& password) {
    std::vector<uint8_t> buf;
    buf.reserve(3 + user.size() + password.size());
    buf.push_back(1);
    buf.push_back(static_cast<uint8_t>(user.size()));
    buf.insert(buf.end(), user.begin(), user.end());
    buf.push_back(static_cast<uint8_t>(password.size()));
    buf.insert(buf.end(), password.begin(), password.end());
    auto st = conn_.WriteAll(buf.data(), buf.size());
    std::fill(buf.begin(), buf.end(), 0);
    if (!st) {
      return ioFail("proxy: failed to write authentication request to SOCKS5 proxy at ", st);
    }
    uint8_t reply[2] = {};
    if (auto rd = conn_.ReadFull(reply, 2); !rd) {
      return ioFail("proxy: failed to read authentication reply from SOCKS5 proxy at ", rd);
    }
    if (reply[1] != 0) {
      return runtime::Error("proxy: SOCKS5 proxy at " + proxy_ + " rejected username/password");
    }
    return runtime::Status::OkStatus();
  }

  // The CONNECT request: an IP address as such, anything else as a domain name.
  runtime::Status requestConnect(const std::string& host, uint16_t port) {
    std::vector<uint8_t> buf{kVersion, kCmdConnect, 0};
    buf.reserve(7 + std::max<size_t>(host.size(), 16));
    if (auto ip = net::IpAddr::Parse(host)) {
      const auto& b = ip->Bytes16();
      if (ip->Is4()) {
        buf.push_back(kAtypIPv4);
        buf.insert(buf.end(), b.begin() + 12, b.end());
      } else {
        buf.push_back(kAtypIPv6);
        buf.insert(buf.end(), b.begin(), b.end());
      }
    } else {
      if (host.size() > 255) {
        return runtime::Error("proxy: destination hostname too long: " + host);
      }
      buf.push_back(kAtypDomain);
      buf.push_back(static_cast<uint8_t>(host.size()));
      buf.insert(buf.end(), host.begin(), host.end());
    }
    buf.push_back(static_cast<uint8_t>(port >> 8));
    buf.push_back(static_cast<uint8_t>(port & 0xff));
    if (auto st = conn_.WriteAll(buf.data(), buf.size()); !st) {
      return ioFail("proxy: failed to write connect request to SOCKS5 proxy at ", st);
    }
    return runtime::Status::OkStatus();
  }

  // The CONNECT reply: its code, then the bound address and port, read to the end so the
  // connection is left at the destination's first byte (their values are of no use here).
  runtime::Status readConnectReply() {
    uint8_t reply[4] = {};
    if (auto st = conn_.ReadFull(reply, 4); !st) {
      return ioFail("proxy: failed to read connect reply from SOCKS5 proxy at ", st);
    }
    if (const char* failure = replyText(reply[1]); *failure != '\0') {
      return runtime::Error("proxy: SOCKS5 proxy at " + proxy_ + " failed to connect: " + failure);
    }
    auto boundLen = boundAddressLength(reply[3]);
    if (!boundLen) {
      return boundLen.Err();
    }
    uint8_t bound[255];
    if (*boundLen > 0) {
      if (auto st = conn_.ReadFull(bound, *boundLen); !st) {
        return ioFail("proxy: failed to read address from SOCKS5 proxy at ", st);
      }
    }
    if (auto st = conn_.ReadFull(bound, 2); !st) {
      return ioFail("proxy: failed to read port from SOCKS5 proxy at ", st);
    }
    return runtime::Status::OkStatus();
  }

 private:
  // How many bytes the bound address of type `atyp` takes; a domain name's length is read
  // from the connection first.
  runtime::Result<size_t> boundAddressLength(uint8_t atyp) {
    switch (atyp) {
      case kAtypIPv4:
        return size_t{4};
      case kAtypIPv6:
        return size_t{16};
      case kAtypDomain: {
        uint8_t len = 0;
        if (auto st = conn_.ReadFull(&len, 1); !st) {
          return ioFail("proxy: failed to read domain length from SOCKS5 proxy at ", st);
        }
        return size_t{len};
      }
      default:
        return runtime::Error("proxy: got unknown address type " + std::to_string(atyp) +
                              " from SOCKS5 proxy at " + proxy_);
    }
  }

  runtime::Error ioFail(const char* what, const runtime::Status& st) const {
    return runtime::Error(std::string(what) + proxy_ + ": " + st.Err().Message());
  }

  net::Conn& conn_;
  const std::string& proxy_;
};

}  // namespace

runtime::Result<net::ConnPtr> Socks5::DialContext(const net::Context& ctx, std::string_view network,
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
  auto port = parsePort(hp->port);
  if (!port) {
    return port.Err();
  }

  Handshake hs(*conn, addr_);
  const bool offerUserPass = !user_.empty() && user_.size() <= 255 && password_.size() <= 255;
  auto method = hs.chooseMethod(offerUserPass);
  if (!method) {
    return method.Err();
  }
  if (*method == kAuthUserPass) {
    if (auto st = hs.authenticate(user_, password_); !st) {
      return st.Err();
    }
  }
  if (auto st = hs.requestConnect(hp->host, *port); !st) {
    return st.Err();
  }
  if (auto st = hs.readConnectReply(); !st) {
    return st.Err();
  }
  conn->SetContext(net::Context{});
  return conn;
}

}  // namespace hux::proxy
