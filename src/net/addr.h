#pragma once

// Address forms shared by the dialers, the proxy rules and the HTTP transport: IP addresses
// and networks (IPv4 and IPv6, an IPv4 address equal to its IPv4-in-IPv6 form) and the
// "host:port" text of a dial address.

#include <array>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::net {

class IpAddr {
 public:
  // Dotted IPv4 or textual IPv6 (no zone, no brackets); nullopt otherwise. Leading zeros in
  // IPv4 parts are rejected, so "010.0.0.1" is a host name, not an address.
  static std::optional<IpAddr> Parse(std::string_view s);
  static IpAddr FromBytes16(const std::array<uint8_t, 16>& b) {
    IpAddr ip;
    ip.bytes_ = b;
    return ip;
  }

  // True for IPv4 and IPv4-in-IPv6 (::ffff:a.b.c.d) addresses.
  bool Is4() const;
  bool IsLoopback() const;
  // 16 bytes; IPv4 addresses in their IPv4-in-IPv6 form.
  const std::array<uint8_t, 16>& Bytes16() const { return bytes_; }
  bool operator==(const IpAddr& other) const { return bytes_ == other.bytes_; }

 private:
  std::array<uint8_t, 16> bytes_{};
};

// An IP network: an address with its prefix, masked.
class IpNet {
 public:
  // "address/prefix-length"; nullopt when either part is malformed.
  static std::optional<IpNet> ParseCidr(std::string_view s);
  // An IPv4 network contains IPv4 addresses (also in their IPv6 form); an IPv6 network
  // contains only addresses that are not IPv4.
  bool Contains(const IpAddr& ip) const;

 private:
  IpAddr base_;
  int prefix_ = 0;  // of the 128-bit form (IPv4 prefixes + 96)
  bool v4_ = false;
};

struct HostPort {
  std::string host;  // brackets of an IPv6 literal removed
  std::string port;
};

// Splits "host:port", "[v6]:port"; the errors read as "address %s: missing port in address",
// "address %s: too many colons in address", ... with the address as given.
runtime::Result<HostPort> SplitHostPort(std::string_view address);
// "host:port", with brackets around a host that contains a colon.
std::string JoinHostPort(std::string_view host, std::string_view port);

// A decimal port 1..65535 or nullopt.
std::optional<uint16_t> ParsePort(std::string_view s);

}  // namespace hux::net
