#pragma once

// How a connection to a destination is opened: directly, or through a SOCKS5 proxy, with
// exceptions per destination. Dialers are built once during set-up and are read-only after.

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "net/addr.h"
#include "net/proxy/dialer.h"
#include "net/url.h"

namespace hux::proxy {

// Reads one environment variable ("" when unset). Injected so tests choose the environment.
using Getenv = std::function<std::string(const std::string&)>;

// A dialer that sends destinations matching its rules to `bypass` (the direct dialer) and
// all others to `def` (the proxy).
class PerHost final : public Dialer {
 public:
  PerHost(DialerPtr def, DialerPtr bypass) : def_(std::move(def)), bypass_(std::move(bypass)) {}

  runtime::Result<net::ConnPtr> DialContext(const net::Context& ctx, std::string_view network,
                                            std::string_view address) override;
  // The dialer chosen for `host` (no port).
  Dialer& DialerForRequest(std::string_view host);

  // A comma-separated list: CIDR networks, IP addresses, "*.zone" and host names; blanks
  // around items are ignored, malformed networks skipped. Set-up only (not safe with Dial).
  void AddFromString(std::string_view list);
  void AddIP(const net::IpAddr& ip) { bypassIPs_.push_back(ip); }
  void AddNetwork(const net::IpNet& n) { bypassNetworks_.push_back(n); }
  // "example.com" or ".example.com" (a trailing "." dropped): the domain and every name in it.
  void AddZone(std::string zone);
  // Exactly this host name (a trailing "." dropped).
  void AddHost(std::string host);

 private:
  DialerPtr def_;
  DialerPtr bypass_;
  std::vector<net::IpNet> bypassNetworks_;
  std::vector<net::IpAddr> bypassIPs_;
  std::vector<std::string> bypassZones_;
  std::vector<std::string> bypassHosts_;
};

// A SOCKS5 client (RFC 1928, username/password per RFC 1929) reached through `forward`.
// Every Dial opens a new connection to the proxy and runs the whole handshake, bounded by
// the caller's context; a failed Dial leaves no connection open.
class Socks5 final : public Dialer {
 public:
  Socks5(std::string addr, std::string user, std::string password, DialerPtr forward)
      : addr_(std::move(addr)),
        user_(std::move(user)),
        password_(std::move(password)),
        forward_(std::move(forward)) {}

  runtime::Result<net::ConnPtr> DialContext(const net::Context& ctx, std::string_view network,
                                            std::string_view address) override;
  // host:port of the proxy.
  const std::string& Addr() const { return addr_; }
  const std::string& User() const { return user_; }

 private:
  std::string addr_;
  std::string user_;
  std::string password_;  // never part of an error text
  std::string network_ = "tcp";
  DialerPtr forward_;
};

// A dialer for a proxy URI: "socks5" and "socks" schemes give a Socks5 dialer through
// `forward`; a host without port gets ":1080" (rewriting `url`'s host). Errors:
// "proxy: invalid URL", "proxy: invalid Host <host>", "proxy: invalid port in <host>",
// "proxy: unknown scheme: <scheme>".
runtime::Result<DialerPtr> FromURL(net::Url* url, DialerPtr forward);

// The dialer the environment asks for: the first of SOCKS_SERVER, ALL_PROXY, all_proxy that
// holds a usable SOCKS proxy ("host:port" alone means socks://host:port), wrapped in a PerHost
// when NO_PROXY (or, when that is empty, no_proxy) lists exceptions; `direct` itself when none
// does. Never fails: unusable values are skipped.
DialerPtr FromEnvironment(const Getenv& getenv, DialerPtr direct);

}  // namespace hux::proxy
