// The interface list and the MAC statistics from /sys/class/net.

#include <gtest/gtest.h>

#include <cerrno>
#include <set>

#include "linuxemu_fixture.h"
#include "sys/interface_lister.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, MacStatsFromSysClassNet) {
  struct Case {
    const char* name;
    int err;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"dev.eth.0.mac_stats.good_octets_recvd", 0, 987654321},
      {"dev.eth.0.mac_stats.good_pkts_txd", 0, 321987},
      {"dev.eth.0.mac_stats.total_pkts_recvd", 0, 654321 + 3},
      {"dev.eth.0.mac_stats.crc_errs", 0, 1},
      {"dev.eth.0.mac_stats.missed_packets", 0, 2},
      {"dev.eth.0.mac_stats.rx_frames_64", ENOENT, 0},  // Linux keeps no histogram
      {"dev.eth.0.mac_stats.late_coll", 0, 0},
      {"dev.eth.0.mac_stats.xon_recvd", ENOENT, 0},        // no flow-control counters
      {"dev.lo..mac_stats.good_octets_recvd", ENOENT, 0},  // loopback has none
      {"dev.eth.1.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.eth./../../etc.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.eth0.mac_stats.good_octets_recvd", ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    const std::vector<std::byte> v = raw(*src, c.name, &err);
    EXPECT_EQ(err, c.err);
    if (c.err == 0) {
      ASSERT_EQ(v.size(), 8u);
      std::uint64_t got;
      std::memcpy(&got, v.data(), 8);
      EXPECT_EQ(got, c.value);
    }
  }
}

// Of /sys/class/net only directories are interfaces, and only those of a device (a NIC) have
// MAC statistics: the virtual ones carry traffic that a NIC already counts.
TEST(LinuxEmuNetTest, MacStatsOnlyForInterfacesOfADevice) {
  const Roots roots = caseRoots(caseDir("net"));
  auto list = NewInterfaceLister(roots)->List();
  ASSERT_TRUE(list.Ok());
  std::vector<std::string> names;
  for (const NetInterface& i : *list) {
    names.push_back(i.Name);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"lo", "eth0", "dmz", "bond0", "eth0.100", "br0",
                                             "veth1c2d3e4", "ifb0", "wg0"}));
  auto src = NewSysctlSource(roots);
  struct Case {
    const char* name;
    int err;
    std::uint64_t value;
  };
  const Case cases[] = {
      {"dev.eth.0.mac_stats.good_octets_recvd", 0, 194253889},
      {"dev.dmz..mac_stats.good_octets_recvd", 0, 51200},  // as the agent asks for it
      {"dev.dmz.mac_stats.good_octets_txd", 0, 40960},     // as the tree lists it
      {"dev.bond.0.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.eth.0.100.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.br.0.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.veth.1c2d3e4.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.ifb.0.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.wg.0.mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.lo..mac_stats.good_octets_recvd", ENOENT, 0},
      {"dev.bonding._masters.mac_stats.good_octets_recvd", ENOENT, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int err = 0;
    const std::vector<std::byte> v = raw(*src, c.name, &err);
    EXPECT_EQ(err, c.err);
    if (c.err == 0 && v.size() == 8) {
      std::uint64_t got;
      std::memcpy(&got, v.data(), 8);
      EXPECT_EQ(got, c.value);
    }
  }
  // The variables walk sees the two NICs, the letters-only one without an empty component.
  std::set<std::string> devs;
  for (const auto& [name, value] : walk(*src)) {
    if (name.rfind("dev.", 0) == 0) {
      devs.insert(name.substr(0, name.find(".mac_stats.")));
    }
  }
  EXPECT_EQ(devs, (std::set<std::string>{"dev.dmz", "dev.eth.0"}));
  EXPECT_EQ(walk(*src).at("dev.dmz.mac_stats.good_octets_recvd"), "51200");
}

TEST(LinuxEmuTest, InterfaceListInFreeBsdTerms) {
  auto lister = NewInterfaceLister(fixtureRoots());
  auto list = lister->List();
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 2u);
  const NetInterface& lo = (*list)[0];
  EXPECT_EQ(lo.Name, "lo");
  EXPECT_EQ(lo.Index, 1u);
  EXPECT_EQ(lo.Flags, kIffUp | kIffLoopback | kIffDrvRunning);
  EXPECT_EQ(lo.LinkType, kIftLoop);
  EXPECT_TRUE(lo.HardwareAddr.empty());
  const NetInterface& eth = (*list)[1];
  EXPECT_EQ(eth.Name, "eth0");
  EXPECT_EQ(eth.Flags, kIffUp | kIffBroadcast | kIffMulticast | kIffDrvRunning);
  EXPECT_EQ(eth.LinkType, kIftEther);
  EXPECT_EQ(eth.HardwareAddr, (std::vector<std::uint8_t>{0x52, 0x54, 0, 0x12, 0x34, 0x56}));
  EXPECT_EQ(eth.Mtu, 1500u);
}

}  // namespace
}  // namespace hux::sys::linuxemu
