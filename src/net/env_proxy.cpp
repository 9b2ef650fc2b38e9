#include "net/env_proxy.h"

#include <algorithm>
#include <cctype>

#include "text/text.h"

namespace hux::net {

namespace {

std::string lowerTrim(std::string_view s) {
  std::string out(text::TrimSpace(s));
  for (char& c : out) {
    c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  }
  return out;
}

std::string firstSet(const proxy::Getenv& getenv, const char* upper, const char* lower) {
  std::string v = getenv(upper);
  return v.empty() ? getenv(lower) : v;
}

}  // namespace

std::string EffectivePort(const Url& u) {
  std::string port = u.Port();
  if (!port.empty()) {
    return port;
  }
  return u.Scheme() == "https" ? "443" : "80";
}

EnvProxyConfig EnvProxyConfig::FromEnvironment(const proxy::Getenv& getenv) {
  return EnvProxyConfig(firstSet(getenv, "HTTP_PROXY", "http_proxy"),
                        firstSet(getenv, "HTTPS_PROXY", "https_proxy"),
                        firstSet(getenv, "NO_PROXY", "no_proxy"),
                        !getenv("REQUEST_METHOD").empty());
}

EnvProxyConfig::EnvProxyConfig(std::string httpProxy, std::string httpsProxy,
                               std::string noProxy, bool cgi)
    : httpProxy_(std::move(httpProxy)), httpsProxy_(std::move(httpsProxy)), cgi_(cgi) {
  for (std::string_view item : text::SplitCommaList(noProxy)) {
    std::string p = lowerTrim(item);
    if (p == "*") {
      matchAll_ = true;
      return;
    }
    if (auto n = IpNet::ParseCidr(p)) {
      cidrs_.push_back(*n);
      continue;
    }
    std::string phost = p;
    std::string pport;
    if (auto hp = SplitHostPort(p)) {
      if (hp->host.empty()) {
        continue;  // ":80" alone names nothing
      }
      phost = hp->host;
      pport = hp->port;
    }
    if (auto ip = IpAddr::Parse(phost)) {
      ips_.push_back({*ip, pport});
      continue;
    }
    if (phost.substr(0, 2) == "*.") {
      phost.erase(0, 1);
    }
    bool matchHost = false;
    if (phost[0] != '.') {
      matchHost = true;
      phost.insert(phost.begin(), '.');
    }
    domains_.push_back({phost, pport, matchHost});
  }
}

bool EnvProxyConfig::useProxy(const std::string& rawHost, const std::string& port) const {
  if (rawHost == "localhost") {
    return false;
  }
  auto ip = IpAddr::Parse(rawHost);
  if (ip && ip->IsLoopback()) {
    return false;
  }
  if (matchAll_) {
    return false;
  }
  std::string host = lowerTrim(rawHost);
  if (ip) {
    for (const auto& n : cidrs_) {
      if (n.Contains(*ip)) {
        return false;
      }
    }
    for (const auto& m : ips_) {
      if (m.ip == *ip && (m.port.empty() || m.port == port)) {
        return false;
      }
    }
    return true;
  }
  for (const auto& m : domains_) {
    if (host.ends_with(m.host) || (m.matchHost && host == std::string_view(m.host).substr(1))) {
      if (m.port.empty() || m.port == port) {
        return false;
      }
    }
  }
  return true;
}

runtime::Result<std::optional<Url>> EnvProxyConfig::ProxyFor(const Url& request) const {
  const std::string* value = nullptr;
  if (request.Scheme() == "https") {
    value = &httpsProxy_;
  } else if (request.Scheme() == "http" && !cgi_) {
    value = &httpProxy_;
  }
  if (value == nullptr || value->empty()) {
    return std::optional<Url>();
  }
  if (!useProxy(request.Hostname(), EffectivePort(request))) {
    return std::optional<Url>();
  }
  auto u = Url::ParseProxy(*value);
  if (!u || u->Scheme().empty() || u->Host().empty()) {
    // "proxy.example:3128" reads as a scheme "proxy.example" without host; take it as http.
    if (auto withScheme = Url::ParseProxy("http://" + *value)) {
      return std::optional<Url>(std::move(*withScheme));
    }
  }
  if (!u) {
    return runtime::Error("invalid proxy address " + text::Quote(text::MaskUriUserinfo(*value)) +
                          ": " + u.Err().Message());
  }
  return std::optional<Url>(std::move(*u));
}

}  // namespace hux::net
