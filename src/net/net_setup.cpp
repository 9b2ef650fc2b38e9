#include "net/net_setup.h"

#include <mutex>

#include "net/env_proxy.h"

namespace hux::net {

namespace {

std::mutex gMu;
std::shared_ptr<HttpClient>& installed() {
  // Never destroyed: tasks may still hold the reference while the process exits.
  static auto* client = new std::shared_ptr<HttpClient>();
  return *client;
}

}  // namespace

runtime::Result<std::shared_ptr<Transport>> BuildTransport(const NetOptions& options,
                                                           const proxy::Getenv& getenv,
                                                           runtime::Clock& clock) {
  TransportOptions t;
  t.requestTimeout = kClientTimeout;
  t.tls.verify = !options.skipCerts;
  // OpenSSL's own variables for the system roots.
  t.tls.systemCertDir = getenv("SSL_CERT_DIR");
  t.tls.systemCertFile = getenv("SSL_CERT_FILE");
  if (options.overrideOsCerts) {
    t.tls.roots = RootSource::kEmbedded;  // with skipCerts too: roots set, nothing checked
  }
  auto direct = std::make_shared<TimeoutCapableDialer>(clock, kDialTimeout);
  t.dialer = direct;

  if (options.proxyUri == "auto") {
    proxy::DialerPtr fromEnv = proxy::FromEnvironment(getenv, direct);
    if (fromEnv == direct) {
      auto env = std::make_shared<EnvProxyConfig>(EnvProxyConfig::FromEnvironment(getenv));
      t.proxy = [env](const Url& u) { return env->ProxyFor(u); };
    } else {
      t.dialer = fromEnv;
    }
  } else if (!options.proxyUri.empty()) {
    auto parsed = Url::ParseProxy(options.proxyUri);
    if (!parsed) {
      return parsed.Err();
    }
    Url proxyUrl = std::move(*parsed);
    const std::string& scheme = proxyUrl.Scheme();
    if (scheme == "http" || scheme == "https") {
      t.proxy = [proxyUrl](const Url& u) -> runtime::Result<std::optional<Url>> {
        // Link-local destinations (cloud instance metadata) are never sent to a proxy.
        if (u.Host().rfind("169.254.", 0) == 0) {
          return std::optional<Url>();
        }
        return std::optional<Url>(proxyUrl);
      };
    } else if (scheme == "socks" || scheme == "socks5") {
      auto socks = proxy::FromURL(&proxyUrl, direct);
      if (!socks) {
        return socks.Err();
      }
      t.dialer = *socks;
    } else {
      return runtime::Error("unknown scheme " + scheme);
    }
  }
  if (t.tls.roots == RootSource::kEmbedded) {
    EmbeddedRootCount();  // builds the pool now (once), so a broken bundle shows at start-up
  }
  return Transport::Create(std::move(t), clock);
}

runtime::Status NetSetup(const NetOptions& options, const proxy::Getenv& getenv,
                         runtime::Clock& clock) {
  auto transport = BuildTransport(options, getenv, clock);
  if (!transport) {
    return transport.Err();
  }
  std::lock_guard<std::mutex> lock(gMu);
  static auto* keep = new std::vector<std::shared_ptr<HttpClient>>();
  keep->push_back(*transport);
  installed() = *transport;
  return {};
}

std::shared_ptr<HttpClient> DefaultHttpClientPtr() {
  std::lock_guard<std::mutex> lock(gMu);
  auto& c = installed();
  if (!c) {
    TransportOptions t;
    t.requestTimeout = kClientTimeout;
    auto made = Transport::Create(std::move(t), runtime::SystemClock());
    c = std::move(*made);  // cannot fail with system roots
  }
  return c;
}

HttpClient& DefaultHttpClient() { return *DefaultHttpClientPtr(); }

}  // namespace hux::net
