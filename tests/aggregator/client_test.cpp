#include "aggregator/client.h"

#include <gtest/gtest.h>

#include "runtime/failure.h"
#include "udp_receiver.h"

namespace hux::aggregator {
namespace {

using testing::AsText;
using testing::UdpReceiver;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(ClientTest, NetworkChoice) {
  auto udp = NewClient("auto", "127.0.0.1:8034");
  ASSERT_TRUE(udp.Ok()) << udp.Err().Message();
  EXPECT_EQ((*udp)->Addr(), "127.0.0.1:8034");
  EXPECT_TRUE((*udp)->IsPacketOriented());
  EXPECT_TRUE((*udp)->Close().Ok());

  struct Case {
    const char* network;
    const char* address;
  };
  for (const Case& c : {Case{"auto", "/var/run/pellmoss/aggregator.sock"}, Case{"unix", "/x"},
                        Case{"unix", "127.0.0.1:8034"}}) {
    SCOPED_TRACE(std::string(c.network) + " " + c.address);
    auto r = NewClient(c.network, c.address);
    ASSERT_FALSE(r.Ok());
    EXPECT_TRUE(IsSocketTypeNotSupported(r.Err()));
    EXPECT_EQ(r.Err().Message(), "socket type not supported by OS");
  }

  try {
    (void)NewClient("tcp", "127.0.0.1:8034");
    ADD_FAILURE() << "no failure for tcp";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "unsupported network type: tcp");
  }
}

TEST(ClientTest, BadAddressesGiveResolverErrors) {
  struct Case {
    const char* address;
    const char* want;  // part of the message
  };
  const Case cases[] = {
      {"127.0.0.1", "missing port in address"},
      {"", "missing port in address"},
      {"::1:80", "too many colons"},
      {"[::1", "missing ']'"},
      {"127.0.0.1:no-such-service-xyz", "lookup udp"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.address);
    auto r = NewClient("auto", c.address);
    ASSERT_FALSE(r.Ok());
    EXPECT_NE(r.Err().Message().find(c.want), std::string::npos) << r.Err().Message();
    EXPECT_FALSE(IsSocketTypeNotSupported(r.Err()));
  }
}

TEST(ClientTest, UdpWritesOneDatagramEach) {
  UdpReceiver rx;
  if (!rx.Ok()) {
    GTEST_SKIP() << "cannot bind a UDP socket on 127.0.0.1";
  }
  auto c = NewClient("udp4", rx.Address());
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  EXPECT_EQ((*c)->Addr(), rx.Address());
  auto n = (*c)->Write(bytes("os.cpu.user 1 g\n"));
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 16u);
  n = (*c)->Write({});  // the probe: an empty datagram
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 0u);
  auto got = rx.Drain();
  ASSERT_EQ(got.size(), 2u);
  EXPECT_EQ(AsText(got[0]), "os.cpu.user 1 g\n");
  EXPECT_TRUE(got[1].empty());

  EXPECT_TRUE((*c)->Close().Ok());
  EXPECT_FALSE((*c)->Close().Ok());
  EXPECT_FALSE((*c)->Write(bytes("x")).Ok());
}

TEST(ClientTest, UdpOverIpv6Loopback) {
  auto c = NewClient("udp6", "[::1]:8034");
  if (!c.Ok()) {
    GTEST_SKIP() << "no IPv6 here: " << c.Err().Message();
  }
  EXPECT_EQ((*c)->Addr(), "[::1]:8034");
}

TEST(ClientTest, CaptureClientKeepsLines) {
  auto c = NewClient("udp", "STA_test_dummy");
  ASSERT_TRUE(c.Ok());
  EXPECT_EQ((*c)->Addr(), "dummy");
  ASSERT_TRUE((*c)->Write(bytes("a")).Ok());
  auto n = (*c)->Write(bytes("b\n"));
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 2u);
  ASSERT_TRUE((*c)->Write({}).Ok());
  EXPECT_EQ(CaptureBufferForTest(), "a\nb\n");
  // A new capture client starts empty.
  auto again = NewClient("auto", "STA_test_dummy");
  ASSERT_TRUE(again.Ok());
  EXPECT_EQ(CaptureBufferForTest(), "");
}

}  // namespace
}  // namespace hux::aggregator
