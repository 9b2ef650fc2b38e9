#include "stats/net_collector.h"

#include <gtest/gtest.h>

#include "fake_state.h"
#include "recording_sysctl.h"
#include "sys/fixture/fixture_platform.h"
#if defined(__linux__)
#include "linux_host_fixture.h"
#endif

namespace hux::stats {
namespace {

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

TEST(NetCollectorTest, InterfacePaths) {
  struct Case {
    const char* name;
    const char* path;
  };
  const Case cases[] = {
      {"em0", "em.0"}, {"igb1", "igb.1"}, {"lo0", "lo.0"}, {"vlan100", "vlan.100"},
      {"0x", ".0x"},   {"lo", "lo."},     {"", "."},       {"Em0.5", "Em.0.5"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(interfacePath(c.name), c.path);
  }
}

TEST(NetCollectorTest, PerInterfaceZerosAndNonZeroTotals) {
  sys::fixture::FixturePlatform p;
  p.FixtureInterfaceList().SetNames({"em0", "lo0"});
  auto& f = p.FixtureSysctlSource();
  f.SetU64("dev.em.0.mac_stats.good_octets_recvd", 1000);
  f.SetU64("dev.em.0.mac_stats.xon_txd", 0x100);  // the by-name form is 7 bytes
  f.SetU64("dev.em.0.mac_stats.crc_errs", 0);
  testing::RecordingSysctl reads(p.Sysctl());
  NetCollector c(reads, p.Interfaces(), 8, true);
  const telemetry::Sample s = c.generateNetSample(kT0);
  EXPECT_EQ(testing::InterfacePaths(reads.Names()), (std::vector<std::string>{"em.0", "lo.0"}));
  EXPECT_EQ(s.GetNumMetrics(), 92 + 2);
  EXPECT_EQ(s.Get("os.net.em_0.good_octets_recvd"),
            (telemetry::Specimen{"os.net.em_0.good_octets_recvd", 1000, 'd'}));
  EXPECT_DOUBLE_EQ(s.Get("os.net.em_0.xon_txd").Value, 256);
  EXPECT_TRUE(s.Has("os.net.lo_0.good_octets_recvd"));
  EXPECT_EQ(s.Get("os.net.lo_0.good_octets_recvd").Value, 0);
  EXPECT_DOUBLE_EQ(s.Get("os.net.good_octets_recvd").Value, 1000);
  EXPECT_DOUBLE_EQ(s.Get("os.net.xon_txd").Value, 256);
  EXPECT_FALSE(s.Has("os.net.crc_errs"));  // a zero total is left out
  EXPECT_EQ(s.Get("os.net.good_octets_recvd").Type, 'd');
}

TEST(NetCollectorTest, EmptySamplesFailTheTick) {
  struct Case {
    const char* name;
    std::vector<std::string> interfaces;
    bool listFails;
    bool perInterface;
  };
  const Case cases[] = {
      {"flag off, all zero", {"em0"}, false, false},
      {"no interfaces", {}, false, true},
      {"listing fails", {"em0"}, true, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::fixture::FixturePlatform p;
    p.FixtureInterfaceList().SetNames(c.interfaces);
    if (c.listFails) {
      p.FixtureInterfaceList().SetError(runtime::Error("route ip+net: not supported"));
    }
    NetCollector n(p.Sysctl(), p.Interfaces(), 8, c.perInterface);
    SampleChannel out(2);
    testing::FakeState state;
    n.Tick(kT0, out, state);
    EXPECT_EQ(out.Size(), 0u);
    EXPECT_EQ(state.Words(), (std::vector<std::string>{"ERROR"}));
  }
}

TEST(NetCollectorTest, VlanNamesAndTotalsOnly) {
  sys::fixture::FixturePlatform p;
  p.FixtureInterfaceList().SetNames({"vlan100", "em0"});
  p.FixtureSysctlSource().SetU64("dev.vlan.100.mac_stats.good_pkts_txd", 5);
  p.FixtureSysctlSource().SetU64("dev.em.0.mac_stats.good_pkts_txd", 7);
  NetCollector all(p.Sysctl(), p.Interfaces(), 8, true);
  EXPECT_DOUBLE_EQ(all.generateNetSample(kT0).Get("os.net.vlan_100.good_pkts_txd").Value, 5);
  NetCollector totals(p.Sysctl(), p.Interfaces(), 8, false);
  SampleChannel out(2);
  testing::FakeState state;
  totals.Tick(kT0, out, state);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 1);
  EXPECT_DOUBLE_EQ(s->Get("os.net.good_pkts_txd").Value, 12);
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));
}

#if defined(__linux__)
using testing::LinuxHostTest;

// Bonds, VLANs, bridges and veths carry traffic that their NICs count already: the totals
// count each byte once, and the bonding driver's plain file is no interface.
TEST_F(LinuxHostTest, NetworkTotalsCountEachNicOnce) {
  const auto base = hux::testing::SourceDir() / "tests/fixtures/linuxemu/net";
  const sys::linuxemu::Roots net{(base / "proc").string(), (base / "sys").string(), 4096};
  auto source = sys::linuxemu::NewSysctlSource(net);
  auto lister = sys::linuxemu::NewInterfaceLister(net);
  testing::RecordingSysctl reads(*source);
  NetCollector c(reads, *lister, 1, true);
  const telemetry::Sample n = tick(c);
  EXPECT_EQ(testing::InterfacePaths(reads.Names()),
            (std::vector<std::string>{"lo.", "eth.0", "dmz.", "bond.0", "eth.0.100", "br.0",
                                      "veth.1c2d3e4", "ifb.0", "wg.0"}));
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_recvd").Value, 194253889 + 51200);
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_txd").Value, 3221097 + 40960);
  EXPECT_DOUBLE_EQ(n.Get("os.net.dmz_.good_octets_recvd").Value, 51200);
  EXPECT_DOUBLE_EQ(n.Get("os.net.bond_0.good_octets_recvd").Value, 0);
}
#endif

}  // namespace
}  // namespace hux::stats
