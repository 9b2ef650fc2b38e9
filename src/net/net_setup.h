#pragma once

// Configures, once at start-up, how every HTTP request of the process reaches the network:
// proxy choice, dials with time limits, TLS trust. The entry calls NetSetup after creating
// the API client and before the first request; a failure ends start-up (exit status 4).

#include <memory>
#include <string>

#include "net/http_client.h"
#include "net/proxy/proxy.h"
#include "net/transport.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::net {

// Options of the network set-up, as the option set names them.
struct NetOptions {
  std::string proxyUri;          // proxy-uri: "", "auto", http(s)://..., socks(5)://...
  bool overrideOsCerts = false;  // override-os-certs: the embedded roots instead of the OS's
  bool skipCerts = false;        // skip-certs: accept any certificate and host name
};

// Builds the transport (with the 60 s whole-request limit of the default client) that the
// options ask for, without installing it. `getenv` reads the proxy variables (for "auto").
// Errors: the URL parser's error for a bad proxy-uri, "unknown scheme <scheme>", or an
// error of proxy::FromURL.
runtime::Result<std::shared_ptr<Transport>> BuildTransport(const NetOptions& options,
                                                           const proxy::Getenv& getenv,
                                                           runtime::Clock& clock);

// BuildTransport, then installs the result as the process-wide default client. On error
// nothing is installed.
runtime::Status NetSetup(const NetOptions& options, const proxy::Getenv& getenv,
                         runtime::Clock& clock);

// The process-wide default client: what NetSetup installed; before that, a transport with
// direct dials (30 s connect limit), system roots and the 60 s limit. The reference stays
// valid for the life of the process (installed clients are never destroyed).
HttpClient& DefaultHttpClient();
std::shared_ptr<HttpClient> DefaultHttpClientPtr();

}  // namespace hux::net
