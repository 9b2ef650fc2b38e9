#include <gtest/gtest.h>

#include <map>

#include "named_dialer.h"
#include "net/proxy/proxy.h"
#include "net/url.h"

namespace hux::proxy {
namespace {

using testing::NamedDialer;

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(FromURLTest, DialersAndErrors) {
  auto fwd = std::make_shared<NamedDialer>("fwd");
  struct Case {
    const char* url;
    const char* wantAddr;  // the proxy address, or "" when an error is expected
    const char* wantErr;
  };
  const Case cases[] = {
      {"socks5://proxy.example:1081", "proxy.example:1081", ""},
      {"socks://proxy.example", "proxy.example:1080", ""},
      {"socks5://[::1]", "[::1]:1080", ""},
      {"socks5://u:p@proxy.example:9", "proxy.example:9", ""},
      {"socks5://proxy.example:0", "", "proxy: invalid port in proxy.example:0"},
      {"socks5://proxy.example:70000", "", "proxy: invalid port in proxy.example:70000"},
      {"socks4://proxy.example:1080", "", "proxy: unknown scheme: socks4"},
      {"http://proxy.example:3128", "", "proxy: unknown scheme: http"},
      {"socks5:///nohost", "", "proxy: invalid URL"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = net::Url::Parse(c.url);
    ASSERT_TRUE(u.Ok()) << u.Err().Message();
    auto d = FromURL(&*u, fwd);
    if (*c.wantErr != '\0') {
      ASSERT_FALSE(d.Ok());
      EXPECT_EQ(d.Err().Message(), c.wantErr);
      continue;
    }
    ASSERT_TRUE(d.Ok()) << d.Err().Message();
    auto* socks = dynamic_cast<Socks5*>(d->get());
    ASSERT_NE(socks, nullptr);
    EXPECT_EQ(socks->Addr(), c.wantAddr);
    EXPECT_EQ(u->Host(), c.wantAddr);  // the URI's host is rewritten with the default port
  }
  EXPECT_EQ(FromURL(nullptr, fwd).Err().Message(), "proxy: invalid URL");
}

TEST(FromEnvironmentTest, ChoosesTheFirstUsableSocksVariable) {
  auto direct = std::make_shared<NamedDialer>("direct");
  struct Case {
    const char* name;
    std::map<std::string, std::string> env;
    const char* wantAddr;  // "" : the direct dialer itself
    bool perHost;
  };
  const Case cases[] = {
      {"nothing set", {}, "", false},
      {"bare host in ALL_PROXY", {{"ALL_PROXY", "socks-host"}}, "socks-host:1080", false},
      {"SOCKS_SERVER first", {{"SOCKS_SERVER", "a:1"}, {"ALL_PROXY", "b:2"}}, "a:1", false},
      {"unparsable SOCKS_SERVER skipped",
       {{"SOCKS_SERVER", "socks5://bad host"}, {"ALL_PROXY", "b:2"}},
       "b:2",
       false},
      {"http proxy in ALL_PROXY ignored", {{"ALL_PROXY", "http://proxy:3128"}}, "", false},
      {"lower-case all_proxy", {{"all_proxy", "socks5://c:3"}}, "c:3", false},
      {"NO_PROXY gives per-host", {{"ALL_PROXY", "d:4"}, {"NO_PROXY", "x.example"}}, "", true},
      {"no_proxy when NO_PROXY empty", {{"ALL_PROXY", "d:4"}, {"no_proxy", "x.example"}}, "", true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    DialerPtr d = FromEnvironment(envOf(c.env), direct);
    if (c.perHost) {
      auto* ph = dynamic_cast<PerHost*>(d.get());
      ASSERT_NE(ph, nullptr);
      EXPECT_EQ(&ph->DialerForRequest("x.example"), direct.get());
      auto* socks = dynamic_cast<Socks5*>(&ph->DialerForRequest("y.example"));
      ASSERT_NE(socks, nullptr);
      EXPECT_EQ(socks->Addr(), "d:4");
    } else if (*c.wantAddr == '\0') {
      EXPECT_EQ(d, direct);
    } else {
      auto* socks = dynamic_cast<Socks5*>(d.get());
      ASSERT_NE(socks, nullptr);
      EXPECT_EQ(socks->Addr(), c.wantAddr);
    }
  }
}

}  // namespace
}  // namespace hux::proxy
