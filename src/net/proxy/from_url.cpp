#include "net/proxy/proxy.h"

namespace hux::proxy {

runtime::Result<DialerPtr> FromURL(net::Url* url, DialerPtr forward) {
  if (url == nullptr || url->Host().empty() || url->Scheme().empty()) {
    return runtime::Error("proxy: invalid URL");
  }
  std::string user;
  std::string password;
  if (url->HasUser()) {
    user = url->Username();
    if (url->HasPassword()) {
      password = url->Password();
    }
  }
  auto hp = net::SplitHostPort(url->Host());
  if (!hp) {
    std::string withPort = url->Host() + ":1080";
    if (!net::SplitHostPort(withPort)) {
      return runtime::Error("proxy: invalid Host " + url->Host());
    }
    url->SetHost(withPort);  // 1080 is the SOCKS port
  } else if (!net::ParsePort(hp->port)) {
    return runtime::Error("proxy: invalid port in " + url->Host());
  }
  if (url->Scheme() == "socks5" || url->Scheme() == "socks") {
    return DialerPtr(std::make_shared<Socks5>(url->Host(), std::move(user), std::move(password),
                                              std::move(forward)));
  }
  return runtime::Error("proxy: unknown scheme: " + url->Scheme());
}

DialerPtr FromEnvironment(const Getenv& getenv, DialerPtr direct) {
  for (const char* name : {"SOCKS_SERVER", "ALL_PROXY", "all_proxy"}) {
    std::string value = getenv(name);
    if (value.empty()) {
      continue;
    }
    if (value.find("://") == std::string::npos) {
      value = "socks://" + value;  // a bare host[:port] names a SOCKS5 proxy
    }
    auto url = net::Url::ParseProxy(value);
    if (!url) {
      continue;
    }
    auto dialer = FromURL(&*url, direct);
    if (!dialer) {
      continue;
    }
    std::string noProxy = getenv("NO_PROXY");
    if (noProxy.empty()) {
      noProxy = getenv("no_proxy");
    }
    if (noProxy.empty()) {
      return *dialer;
    }
    auto perHost = std::make_shared<PerHost>(*dialer, direct);
    perHost->AddFromString(noProxy);
    return perHost;
  }
  return direct;
}

}  // namespace hux::proxy
