#include "net/url.h"

#include <gtest/gtest.h>

namespace hux::net {
namespace {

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
    const char *host, *user, *password;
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
      {"http://u:se?cret@proxy:x",
       "parse \"http://xxxxx@proxy:x\": invalid port \":x\" after host"},
      {"http://u:se%zzcret@proxy", "parse \"http://xxxxx@proxy\": net/url: invalid userinfo"},
      {"http://u:se\ncret@proxy",
       "parse \"http://xxxxx@proxy\": net/url: invalid control character in URL"},
  };
  for (const auto& [raw, want] : bad) {
    SCOPED_TRACE(raw);
    auto u = Url::ParseProxy(raw);
    ASSERT_FALSE(u.Ok());
    EXPECT_EQ(u.Err().Message(), want);
  }
}

}  // namespace
}  // namespace hux::net
