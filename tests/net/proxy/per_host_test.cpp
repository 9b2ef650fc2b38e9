#include <gtest/gtest.h>

#include "named_dialer.h"
#include "net/dial.h"
#include "net/proxy/proxy.h"

namespace hux::proxy {
namespace {

using testing::NamedDialer;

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
      {"notcorp.example:80", "proxy"},  // same letters, no point
      {"192.168.1.7:22", "direct"},
      {"192.168.1.8:22", "proxy"},
      {"[::1]:22", "direct"},
      {"Intranet.local:80", "proxy"},  // byte-exact matching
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

}  // namespace
}  // namespace hux::proxy
