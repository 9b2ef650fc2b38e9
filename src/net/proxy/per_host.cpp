#include "net/proxy/proxy.h"
#include "text/text.h"

namespace hux::proxy {

runtime::Result<net::ConnPtr> PerHost::DialContext(const net::Context& ctx,
                                                   std::string_view network,
                                                   std::string_view address) {
  auto hp = net::SplitHostPort(address);
  if (!hp) {
    return hp.Err();
  }
  return DialerForRequest(hp->host).DialContext(ctx, network, address);
}

Dialer& PerHost::DialerForRequest(std::string_view host) {
  if (auto ip = net::IpAddr::Parse(host)) {
    for (const auto& n : bypassNetworks_) {
      if (n.Contains(*ip)) {
        return *bypass_;
      }
    }
    for (const auto& b : bypassIPs_) {
      if (b == *ip) {
        return *bypass_;
      }
    }
    return *def_;
  }
  for (const auto& zone : bypassZones_) {
    if (host.ends_with(zone) || host == std::string_view(zone).substr(1)) {
      return *bypass_;
    }
  }
  for (const auto& h : bypassHosts_) {
    if (h == host) {
      return *bypass_;
    }
  }
  return *def_;
}

void PerHost::AddFromString(std::string_view list) {
  for (std::string_view item : text::SplitCommaList(list)) {
    if (item.find('/') != std::string_view::npos) {
      if (auto n = net::IpNet::ParseCidr(item)) {
        AddNetwork(*n);
      }
      continue;
    }
    if (auto ip = net::IpAddr::Parse(item)) {
      AddIP(*ip);
      continue;
    }
    if (item.substr(0, 2) == "*.") {
      AddZone(std::string(item.substr(1)));
      continue;
    }
    AddHost(std::string(item));
  }
}

void PerHost::AddZone(std::string zone) {
  if (!zone.empty() && zone.back() == '.') {
    zone.pop_back();
  }
  if (zone.empty() || zone[0] != '.') {
    zone.insert(zone.begin(), '.');
  }
  bypassZones_.push_back(std::move(zone));
}

void PerHost::AddHost(std::string host) {
  if (!host.empty() && host.back() == '.') {
    host.pop_back();
  }
  bypassHosts_.push_back(std::move(host));
}

}  // namespace hux::proxy
