#pragma once

// The standard environment proxy lookup for HTTP requests, as curl, Go and most tools read
// it:
//   HTTPS_PROXY / https_proxy  proxy for https:// requests (no fallback to HTTP_PROXY)
//   HTTP_PROXY / http_proxy    proxy for http:// requests (ignored when REQUEST_METHOD is set,
//                              as in a CGI environment where a client could inject it)
//   NO_PROXY / no_proxy        comma-separated exceptions, lower-cased, blanks trimmed:
//     "*"                      no request is proxied
//     "10.0.0.0/8", "::1/128"  destinations whose IP address is in the network
//     "10.1.2.3", "[::1]:8080" this IP address (on this port only when a port is given)
//     "example.com[:port]"     example.com and every name under it
//     ".example.com", "*.example.com"  only names under example.com
// Upper-case names win over lower-case ones. "localhost" and loopback addresses are never
// proxied. A proxy value without scheme means http://; the proxy may be http, https or socks5.

#include <optional>
#include <string>
#include <vector>

#include "net/addr.h"
#include "net/proxy/proxy.h"
#include "net/url.h"
#include "runtime/result.h"

namespace hux::net {

class EnvProxyConfig {
 public:
  static EnvProxyConfig FromEnvironment(const proxy::Getenv& getenv);
  EnvProxyConfig(std::string httpProxy, std::string httpsProxy, std::string noProxy,
                 bool cgi = false);

  // The proxy for a request URL, nullopt for a direct connection. An unparsable proxy value
  // is an error: "invalid proxy address "<value>": <parse error>" (password hidden).
  runtime::Result<std::optional<Url>> ProxyFor(const Url& request) const;

 private:
  struct IpMatch {
    IpAddr ip;
    std::string port;
  };
  struct DomainMatch {
    std::string host;  // begins with "."
    std::string port;
    bool matchHost;  // the domain itself matches too
  };
  bool useProxy(const std::string& host, const std::string& port) const;

  std::string httpProxy_;
  std::string httpsProxy_;
  bool cgi_ = false;
  bool matchAll_ = false;
  std::vector<IpNet> cidrs_;
  std::vector<IpMatch> ips_;
  std::vector<DomainMatch> domains_;
};

// The port a URL reaches: its own, else 80 for http and 443 for https.
std::string EffectivePort(const Url& u);

}  // namespace hux::net
