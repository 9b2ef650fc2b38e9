#include <gtest/gtest.h>

#include <map>

#include "net/dial.h"
#include "net/env_proxy.h"
#include "net/proxy/proxy.h"
#include "net/url.h"
#include "runtime/clock.h"

namespace hux::proxy {
namespace {

// Answers every dial with an error naming itself, so a test sees which dialer was chosen.
class NamedDialer final : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  runtime::Result<net::ConnPtr> DialContext(const net::Context&, std::string_view,
                                            std::string_view address) override {
    return runtime::Error(name_ + " " + std::string(address));
  }

 private:
  std::string name_;
};

Getenv envOf(std::map<std::string, std::string> vars) {
  return [vars](const std::string& k) {
    auto it = vars.find(k);
    return it == vars.end() ? std::string() : it->second;
  };
}

TEST(PerHostTest, BypassRulesFromAList) {
  PerHost ph(std::make_shared<NamedDialer>("proxy"), std::make_shared<NamedDialer>("direct"));
  ph.AddFromString(" intranet.local , 10.0.0.0/8,*.corp.example., 192.168.1.7, ,bad/net, ::1 ");
  struct Case {
    const char* address;
    const char* want;
  };
  const Case cases[] = {
      {"intranet.local:80", "direct"},
      {"www.intranet.local:80", "proxy"},  // a host entry matches only itself
      {"10.20.30.40:443", "direct"},
      {"11.0.0.1:443", "proxy"},
      {"[::ffff:10.1.1.1]:443", "direct"},  // IPv4-in-IPv6 is the IPv4 address
      {"corp.example:80", "direct"},        // the zone's domain itself
      {"a.b.corp.example:80", "direct"},
      {"notcorp.example:80", "proxy"},      // same letters, no point
      {"192.168.1.7:22", "direct"},
      {"192.168.1.8:22", "proxy"},
      {"[::1]:22", "direct"},
      {"Intranet.local:80", "proxy"},       // byte-exact matching
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = ph.Dial("tcp", c.address);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), std::string(c.want) + " " + c.address);
  }
  auto noPort = ph.Dial("tcp", "intranet.local");
  ASSERT_FALSE(noPort.Ok());
  EXPECT_EQ(noPort.Err().Message(), "address intranet.local: missing port in address");
}

TEST(PerHostTest, ZonesWithAndWithoutLeadingPoint) {
  PerHost ph(std::make_shared<NamedDialer>("proxy"), std::make_shared<NamedDialer>("direct"));
  ph.AddZone("example.org.");
  ph.AddZone(".example.net");
  ph.AddHost("exact.example.");
  EXPECT_EQ(&ph.DialerForRequest("example.org"), &ph.DialerForRequest("x.example.net"));
  EXPECT_EQ(&ph.DialerForRequest("exact.example"), &ph.DialerForRequest("example.net"));
  EXPECT_NE(&ph.DialerForRequest("exact.example"), &ph.DialerForRequest("y.exact.example"));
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
      {"unparsable SOCKS_SERVER skipped", {{"SOCKS_SERVER", "socks5://bad host"},
                                           {"ALL_PROXY", "b:2"}}, "b:2", false},
      {"http proxy in ALL_PROXY ignored", {{"ALL_PROXY", "http://proxy:3128"}}, "", false},
      {"lower-case all_proxy", {{"all_proxy", "socks5://c:3"}}, "c:3", false},
      {"NO_PROXY gives per-host", {{"ALL_PROXY", "d:4"}, {"NO_PROXY", "x.example"}}, "", true},
      {"no_proxy when NO_PROXY empty", {{"ALL_PROXY", "d:4"}, {"no_proxy", "x.example"}}, "",
       true},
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
  EXPECT_FALSE(env({{"HTTP_PROXY", "p3:3"}, {"REQUEST_METHOD", "GET"}}).ProxyFor(http)->has_value());
  EXPECT_FALSE(env({{"HTTPS_PROXY", "p2:2"}, {"no_proxy", "*"}}).ProxyFor(https)->has_value());
  EXPECT_EQ((*env({{"HTTPS_PROXY", "socks5://s:1080"}}).ProxyFor(https))->Scheme(), "socks5");
  auto bad = env({{"HTTPS_PROXY", "http://u:hunter2@h\x7f"}}).ProxyFor(https);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message().find("hunter2"), std::string::npos) << bad.Err().Message();
}

TEST(UrlTest, PartsAndRedaction) {
  auto u = Url::Parse("HTTPS://user:pa%40ss@api.example:8443/v2/a%2Fb?x=1&y=a b#frag");
  ASSERT_TRUE(u.Ok()) << u.Err().Message();
  EXPECT_EQ(u->Scheme(), "https");
  EXPECT_EQ(u->Host(), "api.example:8443");
  EXPECT_EQ(u->Hostname(), "api.example");
  EXPECT_EQ(u->Port(), "8443");
  EXPECT_EQ(u->Password(), "pa@ss");
  EXPECT_EQ(u->RequestUri(), "/v2/a%2Fb?x=1&y=a%20b");
  EXPECT_EQ(u->Redacted(), "https://user:xxxxx@api.example:8443/v2/a%2Fb?x=1&y=a b");
  EXPECT_EQ(Url::Parse("http://[::1]:80")->Hostname(), "::1");
  EXPECT_EQ(Url::Parse("http://h")->RequestUri(), "/");

  struct Case {
    const char* raw;
    const char* want;
  };
  const Case bad[] = {
      {"://x", "parse \"://x\": missing protocol scheme"},
      {"http://h:port/", "parse \"http://h:port/\": invalid port \":port\" after host"},
      {"socks5://u:secret@h:x", "parse \"socks5://xxxxx@h:x\": invalid port \":x\" after host"},
      {"http://h/%zz", "parse \"http://h/%zz\": invalid URL escape \"%zz\""},
      {"http://h/\n", "parse \"http://h/\\n\": net/url: invalid control character in URL"},
      {"a:b/c:d", ""},  // scheme "a", opaque: parses
      {"1ab:c", "parse \"1ab:c\": first path segment in URL cannot contain colon"},
  };
  for (const auto& c : bad) {
    SCOPED_TRACE(c.raw);
    auto r = Url::Parse(c.raw);
    if (*c.want == '\0') {
      EXPECT_TRUE(r.Ok());
    } else {
      ASSERT_FALSE(r.Ok());
      EXPECT_EQ(r.Err().Message(), c.want);
    }
  }
}

// A proxy's credentials run to the last "@", whatever characters the password holds, and
// no error shows a piece of them.
TEST(UrlTest, ProxyCredentialsUpToTheLastAt) {
  struct Case {
    const char* raw;
    const char* host, *user, *password;
  } good[] = {
      {"http://u:pa?ss@proxy:3128", "proxy:3128", "u", "pa?ss"},
      {"http://u:pa#ss@proxy:3128/", "proxy:3128", "u", "pa#ss"},
      {"socks5://u:1234/x@proxy:1080", "proxy:1080", "u", "1234/x"},
      {"http://u:p@ss@proxy", "proxy", "u", "p@ss"},
      {"http://u:p%3Fss@proxy", "proxy", "u", "p?ss"},
      {"http://token@proxy", "proxy", "token", ""},
      {"http://proxy:3128", "proxy:3128", "", ""},
  };
  for (const auto& c : good) {
    SCOPED_TRACE(c.raw);
    auto u = Url::ParseProxy(c.raw);
    ASSERT_TRUE(u.Ok()) << u.Err().Message();
    EXPECT_EQ(u->Host(), c.host);
    EXPECT_EQ(u->Username(), c.user);
    EXPECT_EQ(u->Password(), c.password);
  }
  const std::pair<const char*, const char*> bad[] = {
      {"http://u:se?cret@proxy:x", "parse \"http://xxxxx@proxy:x\": invalid port \":x\" after host"},
      {"http://u:se%zzcret@proxy", "parse \"http://xxxxx@proxy\": net/url: invalid userinfo"},
      {"http://u:se\ncret@proxy", "parse \"http://xxxxx@proxy\": net/url: invalid control character in URL"},
  };
  for (const auto& [raw, want] : bad) {
    SCOPED_TRACE(raw);
    auto u = Url::ParseProxy(raw);
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Err().Message(), want);
  }
}

TEST(AddrTest, SplitHostPortAndNetworks) {
  EXPECT_EQ(SplitHostPort("[::1]:80")->host, "::1");
  EXPECT_EQ(SplitHostPort("h:")->port, "");
  EXPECT_EQ(SplitHostPort("a:b:c").Err().Message(), "address a:b:c: too many colons in address");
  EXPECT_EQ(SplitHostPort("[::1]").Err().Message(), "address [::1]: missing port in address");
  EXPECT_FALSE(IpAddr::Parse("010.0.0.1").has_value());
  auto n = IpNet::ParseCidr("192.168.4.0/22");
  ASSERT_TRUE(n.has_value());
  EXPECT_TRUE(n->Contains(*IpAddr::Parse("192.168.7.255")));
  EXPECT_FALSE(n->Contains(*IpAddr::Parse("192.168.8.0")));
  EXPECT_FALSE(IpNet::ParseCidr("10.0.0.0/33").has_value());
  auto v6 = IpNet::ParseCidr("2001:db8::/32");
  EXPECT_TRUE(v6->Contains(*IpAddr::Parse("2001:db8:ffff::1")));
  EXPECT_FALSE(v6->Contains(*IpAddr::Parse("10.0.0.1")));
}

}  // namespace
}  // namespace hux::net
