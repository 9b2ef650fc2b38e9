// The FreeBSD collectors on the Linux emulation of a /proc and /sys extract: the units
// come out right end to end.

#include <gtest/gtest.h>

#include "fake_state.h"
#include "stats/cpu_collector.h"
#include "stats/disk_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "temp_dir.h"

namespace hux::stats {
namespace {

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

class LinuxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto base = hux::testing::SourceDir() / "tests/fixtures/proc";
    roots = sys::linuxemu::Roots{(base / "proc").string(), (base / "sys").string(), 4096};
    src = sys::linuxemu::NewSysctlSource(roots);
  }
  template <class C>
  telemetry::Sample tick(C& c) {
    SampleChannel out(1);
    testing::FakeState state;
    c.Tick(kT0, out, state);
    auto s = testing::Take(out);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));
    return s.value_or(telemetry::Sample{});
  }
  sys::linuxemu::Roots roots;
  std::unique_ptr<sys::SysctlSource> src;
};

TEST_F(LinuxHostTest, CpuInMicroseconds) {
  CpuCollector c(*src, 1);
  const telemetry::Sample s = tick(c);
  // /proc/stat counts 10 ms ticks: user 22999 + 22457.
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.user_us").Value, (22999.0 + 22457.0) * 10000);
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.idle_us").Value, (174214.0 + 174879.0) * 10000);
  const double busy = 22999 + 3017 + 686 + 22457 + 3166 + 426;
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.total_us").Value, busy * 10000);
  EXPECT_NEAR(s.Get("os.cpu.util_pml").Value, busy / (busy + 174214 + 174879) * 1000, 1e-9);
}

TEST_F(LinuxHostTest, LoadMemoryDisksAndNetwork) {
  LoadCollector load(*src, 1);
  EXPECT_NEAR(tick(load).Get("os.cpu.loadavg").Value, 8.16, 1.0 / 2048);

  MemCollector mem(*src, 1);
  const telemetry::Sample m = tick(mem);
  EXPECT_DOUBLE_EQ(m.Get("os.mem.vm_bytes_total").Value, 24680700.0 * 1024);
  EXPECT_DOUBLE_EQ(m.Get("os.mem.vm_bytes_free").Value, 23331864.0 * 1024);
  EXPECT_DOUBLE_EQ(m.Get("os.mem.pages_swapped_out").Value, 34.0 * 4096);
  const double used = (375492.0 + 311476.0) / 24680700.0 * 100;  // active + wired
  EXPECT_NEAR(m.Get("os.mem.percent_used").Value, used, 1e-6);

  DiskCollector disk(*src, 1);
  const telemetry::Sample d = tick(disk);
  EXPECT_DOUBLE_EQ(d.Get("os.disk.vd0.bytes_read").Value, 4479970.0 * 512);
  EXPECT_DOUBLE_EQ(d.Get("os.disk.vd0.duration_read_us").Value, 49670000.0);
  EXPECT_DOUBLE_EQ(d.Get("os.disk.nvme0n1.operations_write").Value, 2000);
  EXPECT_DOUBLE_EQ(d.Get("os.disk.operations_read").Value, 43904 + 1000);

  auto lister = sys::linuxemu::NewInterfaceLister(roots);
  NetCollector net(*src, *lister, 1, true);
  EXPECT_EQ(net.PathsForTest(), (std::vector<std::string>{"lo.", "eth.0"}));
  const telemetry::Sample n = tick(net);
  EXPECT_EQ(n.GetNumMetrics(), 2 * 46 + 10);  // the 10 non-zero totals of eth0
  EXPECT_DOUBLE_EQ(n.Get("os.net.eth_0.good_octets_recvd").Value, 987654321);
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_recvd").Value, 987654321);
}

// Bonds, VLANs, bridges and veths carry traffic that their NICs count already: the totals
// count each byte once, and the bonding driver's plain file is no interface.
TEST_F(LinuxHostTest, NetworkTotalsCountEachNicOnce) {
  const auto base = hux::testing::SourceDir() / "tests/fixtures/linuxemu/net";
  const sys::linuxemu::Roots net{(base / "proc").string(), (base / "sys").string(), 4096};
  auto source = sys::linuxemu::NewSysctlSource(net);
  auto lister = sys::linuxemu::NewInterfaceLister(net);
  NetCollector c(*source, *lister, 1, true);
  EXPECT_EQ(c.PathsForTest(), (std::vector<std::string>{"lo.", "eth.0", "dmz.", "bond.0",
                                                        "eth.0.100", "br.0", "veth.1c2d3e4",
                                                        "ifb.0", "wg.0"}));
  const telemetry::Sample n = tick(c);
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_recvd").Value, 194253889 + 51200);
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_txd").Value, 3221097 + 40960);
  EXPECT_DOUBLE_EQ(n.Get("os.net.dmz_.good_octets_recvd").Value, 51200);
  EXPECT_DOUBLE_EQ(n.Get("os.net.bond_0.good_octets_recvd").Value, 0);
}

}  // namespace
}  // namespace hux::stats
