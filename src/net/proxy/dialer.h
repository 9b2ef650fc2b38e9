#pragma once

// The one operation every way of opening a connection offers: direct (with a connect time
// limit), through a SOCKS5 proxy, or either one chosen by destination.

#include <memory>
#include <string_view>

#include "net/conn.h"
#include "runtime/result.h"

namespace hux::proxy {

class Dialer {
 public:
  virtual ~Dialer() = default;
  // Opens a connection to `address` ("host:port", IPv6 hosts in brackets) over `network`
  // ("tcp", "tcp4", "tcp6"). `ctx` bounds the whole dial, proxy handshakes included, on top
  // of the dialer's own limits. Thread-safe.
  virtual runtime::Result<net::ConnPtr> DialContext(const net::Context& ctx,
                                                    std::string_view network,
                                                    std::string_view address) = 0;
  // Dial with no caller context.
  runtime::Result<net::ConnPtr> Dial(std::string_view network, std::string_view address) {
    return DialContext(net::Context{}, network, address);
  }
};

using DialerPtr = std::shared_ptr<Dialer>;

}  // namespace hux::proxy

namespace hux::net {
using proxy::Dialer;
using proxy::DialerPtr;
}  // namespace hux::net
