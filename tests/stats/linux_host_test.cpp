// The load, memory, disk and network collectors together on the Linux emulation of a /proc
// and /sys extract: the units come out right end to end. The cases of one collector alone
// are in its own test file.

#include <gtest/gtest.h>

#include "linux_host_fixture.h"
#include "recording_sysctl.h"
#include "stats/disk_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"

namespace hux::stats {
namespace {

using testing::LinuxHostTest;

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
  testing::RecordingSysctl reads(*src);
  NetCollector net(reads, *lister, 1, true);
  const telemetry::Sample n = tick(net);
  EXPECT_EQ(testing::InterfacePaths(reads.Names()), (std::vector<std::string>{"lo.", "eth.0"}));
  EXPECT_EQ(n.GetNumMetrics(), 2 * 46 + 10);  // the 10 non-zero totals of eth0
  EXPECT_DOUBLE_EQ(n.Get("os.net.eth_0.good_octets_recvd").Value, 987654321);
  EXPECT_DOUBLE_EQ(n.Get("os.net.good_octets_recvd").Value, 987654321);
}

}  // namespace
}  // namespace hux::stats
