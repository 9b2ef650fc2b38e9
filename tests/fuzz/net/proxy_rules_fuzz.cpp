// The proxy settings of the environment and the configuration: SOCKS_SERVER / ALL_PROXY
// values, NO_PROXY lists (networks, addresses with ports, zones, "*"), HTTP(S)_PROXY values,
// and the destinations matched against them. Lines of the input are, in order: NO_PROXY,
// the SOCKS proxy, the HTTP proxy, the HTTPS proxy, a request URL, a host.

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>

#include "../fuzz_input.h"
#include "net/env_proxy.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

using namespace hux;

namespace {

class NoDialer final : public proxy::Dialer {
 public:
  runtime::Result<net::ConnPtr> DialContext(const net::Context&, std::string_view,
                                            std::string_view) override {
    return runtime::Error("no dialing while fuzzing");
  }
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  fuzz::Input in(data, size);
  const std::string noProxy(in.Until('\n'));
  const std::string socks(in.Until('\n'));
  const std::string httpProxy(in.Until('\n'));
  const std::string httpsProxy(in.Until('\n'));
  const std::string request(in.Until('\n'));
  const std::string host(in.Rest());

  auto direct = std::make_shared<NoDialer>();
  proxy::PerHost perHost(std::make_shared<NoDialer>(), direct);
  perHost.AddFromString(noProxy);
  (void)perHost.DialerForRequest(host);

  const auto env = [&](const std::string& name) -> std::string {
    if (name == "SOCKS_SERVER" || name == "ALL_PROXY") {
      return socks;
    }
    if (name == "NO_PROXY") {
      return noProxy;
    }
    if (name == "HTTP_PROXY") {
      return httpProxy;
    }
    if (name == "HTTPS_PROXY") {
      return httpsProxy;
    }
    return "";
  };
  (void)proxy::FromEnvironment(env, direct);
  if (auto u = net::Url::ParseProxy(socks)) {
    (void)proxy::FromURL(&*u, direct);
  }

  const auto config = net::EnvProxyConfig::FromEnvironment(env);
  if (auto u = net::Url::Parse(request)) {
    (void)config.ProxyFor(*u);
    (void)net::EffectivePort(*u);
  }
  return 0;
}
