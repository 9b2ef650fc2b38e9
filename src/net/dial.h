#pragma once

// Direct TCP dials with a connect time limit and keep-alive, and the settings of the
// process's network access.

#include <netdb.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "net/conn.h"
#include "net/proxy/dialer.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::net {

// Connect time limit of every dial.
inline constexpr runtime::Duration kDialTimeout = std::chrono::seconds(30);
// TLS handshake limit.
inline constexpr runtime::Duration kTlsHandshakeTimeout = std::chrono::seconds(15);
// From the end of the request to the response headers.
inline constexpr runtime::Duration kResponseHeaderTimeout = std::chrono::seconds(30);
// How long an idle connection stays open for reuse.
inline constexpr runtime::Duration kIdleConnTimeout = std::chrono::seconds(180);
// Overall limit of one request on the default client.
inline constexpr runtime::Duration kClientTimeout = std::chrono::seconds(60);

// Keep-alive probe period for a dial timeout: three quarters of it, in whole nanoseconds.
constexpr runtime::Duration KeepAlivePeriod(runtime::Duration dialTimeout) {
  return dialTimeout * 3 / 4;
}

// Dials `network` ("tcp", "tcp4", "tcp6") `address` ("host:port") with connect limit
// `dialTimeout` (zero: none) and TCP keep-alive at KeepAlivePeriod(dialTimeout), also bounded
// by `ctx` when given. A failure is logged at debug level:
//   Dial(<ctx given>, <network>, <address>, <timeout>, 0s) failed: <error>
// and returned with Go's wording ("dial tcp 127.0.0.1:1: connect: connection refused",
// "dial tcp 10.0.0.1:80: i/o timeout", "dial tcp: lookup x.invalid: no such host").
// Name lookup uses the system resolver and is bounded like the connect: "dial tcp: lookup
// x.example: i/o timeout" when the name service is slower than the limit or `ctx`.
runtime::Result<ConnPtr> Dial(runtime::Clock& clock, const Context* ctx, std::string_view network,
                              std::string_view address, runtime::Duration dialTimeout);

// What LookupWithin found, freed with freeaddrinfo.
using AddrInfoList = std::unique_ptr<addrinfo, void (*)(addrinfo*)>;

// The system resolver's getaddrinfo(host, port, hints), given up on at `ctx`'s deadline or
// cancel (the lookup itself finishes on a task of its own and frees what it found). A
// numeric host is converted at once. Errors read as Go's: "lookup <host>: i/o timeout",
// "lookup <host>: operation was canceled", "lookup <host>: no such host", "lookup <host>:
// too many lookups in progress", else the resolver's own text after "lookup <host>: ".
runtime::Result<AddrInfoList> LookupWithin(const Context& ctx, const std::string& host,
                                           const std::string& port, const addrinfo& hints);

// The dialer for direct connections (and for reaching proxies): Dial with the caller's
// context and the dial timeout it was made with.
class TimeoutCapableDialer final : public proxy::Dialer {
 public:
  TimeoutCapableDialer(runtime::Clock& clock, runtime::Duration dialTimeout)
      : clock_(clock), dialTimeout_(dialTimeout) {}
  runtime::Result<ConnPtr> DialContext(const Context& ctx, std::string_view network,
                                       std::string_view address) override;
  runtime::Duration DialTimeout() const { return dialTimeout_; }

 private:
  runtime::Clock& clock_;
  runtime::Duration dialTimeout_;
};

}  // namespace hux::net
