#include "net/env_proxy.h"

#include <gtest/gtest.h>

#include <map>

#include "net/proxy/proxy.h"
#include "net/url.h"

namespace hux::net {
namespace {

TEST(EnvProxyConfigTest, ProxyPerRequest) {
  EnvProxyConfig cfg("http-proxy:3128", "https://secure-proxy:8443",
                     "example.com, .only-sub.org, *.star.net, 10.0.0.0/8, 192.168.0.9,"
                     " [2001:db8::5]:8443, ports.example:8080, UPPER.case");
  struct Case {
    const char* url;
    const char* want;  // proxy host, "" for direct
  };
  const Case cases[] = {
      {"http://api.service.test/v2", "http-proxy:3128"},
      {"https://api.service.test/v2", "secure-proxy:8443"},
      {"https://example.com/", ""},
      {"https://www.example.com/", ""},
      {"https://notexample.com/", "secure-proxy:8443"},
      {"https://only-sub.org/", "secure-proxy:8443"},
      {"https://a.only-sub.org/", ""},
      {"https://star.net/", "secure-proxy:8443"},
      {"https://b.star.net/", ""},
      {"https://10.9.8.7/", ""},
      {"https://192.168.0.9/", ""},
      {"https://192.168.0.10/", "secure-proxy:8443"},
      {"https://[2001:db8::5]:8443/", ""},
      {"https://[2001:db8::5]/", "secure-proxy:8443"},
      {"http://ports.example:8080/", ""},
      {"http://ports.example/", "http-proxy:3128"},
      {"https://upper.case/", ""},
      {"http://localhost:8080/", ""},
      {"http://127.0.0.1:8080/", ""},
      {"http://[::1]:8080/", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    auto u = Url::Parse(c.url);
    ASSERT_TRUE(u.Ok());
    auto p = cfg.ProxyFor(*u);
    ASSERT_TRUE(p.Ok()) << p.Err().Message();
    EXPECT_EQ(p->has_value() ? (*p)->Host() : "", c.want);
  }
}

TEST(EnvProxyConfigTest, EnvironmentNamesAndSpecialValues) {
  auto https = *Url::Parse("https://svc.test/");
  auto http = *Url::Parse("http://svc.test/");
  auto env = [](std::map<std::string, std::string> vars) {
    return EnvProxyConfig::FromEnvironment([vars](const std::string& k) {
      auto it = vars.find(k);
      return it == vars.end() ? std::string() : it->second;
    });
  };
  EXPECT_EQ((*env({{"https_proxy", "p1:1"}}).ProxyFor(https))->Host(), "p1:1");
  EXPECT_EQ((*env({{"HTTPS_PROXY", "p2:2"}, {"https_proxy", "p1:1"}}).ProxyFor(https))->Host(),
            "p2:2");
  EXPECT_FALSE(env({{"HTTP_PROXY", "p3:3"}}).ProxyFor(https)->has_value());  // no fallback
  EXPECT_FALSE(
      env({{"HTTP_PROXY", "p3:3"}, {"REQUEST_METHOD", "GET"}}).ProxyFor(http)->has_value());
  EXPECT_FALSE(env({{"HTTPS_PROXY", "p2:2"}, {"no_proxy", "*"}}).ProxyFor(https)->has_value());
  EXPECT_EQ((*env({{"HTTPS_PROXY", "socks5://s:1080"}}).ProxyFor(https))->Scheme(), "socks5");
  auto bad = env({{"HTTPS_PROXY", "http://u:hunter2@h\x7f"}}).ProxyFor(https);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message().find("hunter2"), std::string::npos) << bad.Err().Message();
}

}  // namespace
}  // namespace hux::net
