#pragma once

// The HTTP/1.1 transport every request of the process goes through: our dialers own the
// connection (direct with limits, SOCKS5, per-host bypass), HTTP proxies are spoken to in
// absolute form (http) or through CONNECT (https), TLS verifies the chain and the host name
// (SNI sent), idle connections are kept for reuse, gzip answers are decoded, redirects are
// returned as they are. Every limit is a deadline, so a slow or hostile peer costs at most
// the time and memory limits below.

#include <cstddef>
#include <functional>
#include <memory>
#include <optional>
#include <string>

#include "net/dial.h"
#include "net/http_client.h"
#include "net/proxy/dialer.h"
#include "net/url.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::net {

struct TransportLimits {
  runtime::Duration dialTimeout = kDialTimeout;  // used when no dialer is given
  runtime::Duration tlsHandshakeTimeout = kTlsHandshakeTimeout;
  // From the end of the request (or of a CONNECT) to the end of the response headers.
  runtime::Duration responseHeaderTimeout = kResponseHeaderTimeout;
  runtime::Duration idleConnTimeout = kIdleConnTimeout;
  size_t maxIdleConnsPerHost = 2;
  size_t maxResponseHeaderBytes = 64 * 1024;
  // Body bytes as received and, for gzip answers, as decoded.
  size_t maxResponseBodyBytes = 32 * 1024 * 1024;
};

enum class RootSource {
  kSystem,    // the system's hashed certificate directory, else its bundle file
  kEmbedded,  // the root bundle compiled into the binary
  kPem,       // `rootsPem` (tests, private CAs)
};

struct TlsSettings {
  // False accepts any certificate and any host name in it (no chain or name checks).
  bool verify = true;
  RootSource roots = RootSource::kSystem;
  std::string rootsPem;
  // For kSystem: the hashed directory (':'-separated list) and the bundle file; empty for
  // OpenSSL's defaults. A bundle named here is loaded even when the directory serves.
  std::string systemCertDir;
  std::string systemCertFile;
};

// The proxy for a request URL; nullopt for none. Schemes: http, https, socks5/socks.
using ProxyFunc = std::function<runtime::Result<std::optional<Url>>(const Url& request)>;

struct TransportOptions {
  TransportLimits limits;
  TlsSettings tls;
  ProxyFunc proxy;          // empty: never a proxy
  proxy::DialerPtr dialer;  // how connections are opened; empty: direct, limits.dialTimeout
  // Overall limit of every request (on top of HttpRequest::timeout); zero: none.
  runtime::Duration requestTimeout{0};
};

class Transport final : public HttpClient {
 public:
  // Fails only when `tls.rootsPem` holds no certificate.
  static runtime::Result<std::shared_ptr<Transport>> Create(TransportOptions options,
                                                            runtime::Clock& clock);
  ~Transport() override;

  // net::HttpClient. Errors read as Go's client errors: Get "https://host/x": <cause>, the URL
  // without its password. A request abandoned because `cancel` closed or a whole-request
  // limit passed is logged (WARN) as
  //   Cancelling request with uri "/path?q"
  //   Request with uri "/path?q" successfully cancelled after 12µs
  runtime::Result<HttpResponse> Do(const HttpRequest& req,
                                   runtime::Latch* cancel = nullptr) override;

  const TransportOptions& Options() const { return options_; }
  void CloseIdleConnections();

  struct Impl;

 private:
  Transport(TransportOptions options, runtime::Clock& clock);
  TransportOptions options_;
  runtime::Clock& clock_;
  std::unique_ptr<Impl> impl_;
};

// The number of certificates in the compiled-in root bundle, and how often it was turned
// into a certificate pool in this process (at most once).
size_t EmbeddedRootCount();
int EmbeddedRootPoolBuildsForTest();

}  // namespace hux::net
