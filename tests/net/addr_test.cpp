#include "net/addr.h"

#include <gtest/gtest.h>

#include "net/dial.h"
#include "net/url.h"

namespace hux::net {
namespace {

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
