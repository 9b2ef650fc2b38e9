// The kernel's names and /proc/sys in the variables tree.

#include <gtest/gtest.h>

#include "linuxemu_fixture.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, KernelNames) {
  EXPECT_EQ(SysctlByName(*src, "kern.ostype").Value(), "Linux");
  EXPECT_EQ(SysctlByName(*src, "kern.osrelease").Value(), "6.1.0-fixture");
  EXPECT_EQ(SysctlByName(*src, "kern.hostname").Value(), "fixture-host");
  EXPECT_EQ(raw(*src, "kern.ostype").back(), std::byte{0});  // strings keep their zero
}

TEST_F(LinuxEmuFixtureTest, TreeWalkSeesFreeBsdVariablesAndProcSys) {
  const std::map<std::string, std::string> vars = walk(*src);
  struct Case {
    const char* name;
    const char* value;
  };
  const Case cases[] = {
      {"kern.ostype", "Linux"},
      {"hw.ncpu", "2"},
      {"hw.pagesize", "4096"},
      {"vm.stats.vm.v_swappgsout", "34"},
      {"vm.loadavg", "<24 bytes>"},
      {"kern.devstat.all", "<584 bytes>"},
      {"dev.eth.0.mac_stats.good_octets_recvd", "987654321"},
      {"kernel.pid_max", "4194304"},
      {"fs.file-max", "9223372036854775807"},
      {"net.ipv4.tcp_rmem", "4096\t131072\t6291456"},
      {"vm.swappiness", "60"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto it = vars.find(c.name);
    ASSERT_NE(it, vars.end());
    EXPECT_EQ(it->second, c.value);
  }
  // Counters the interface does not have are not in the tree either.
  EXPECT_EQ(vars.count("dev.eth.0.mac_stats.rx_frames_64"), 0u);
  // /proc/sys names are also readable by name.
  EXPECT_EQ(scalar<std::int32_t>(*src, "kernel.pid_max"), 4194304);
}

}  // namespace
}  // namespace hux::sys::linuxemu
