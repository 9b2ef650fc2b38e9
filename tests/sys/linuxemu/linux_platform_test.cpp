// The platform on Linux: its parts agree, and this host's values have FreeBSD's shapes.

#include <gtest/gtest.h>
#include <unistd.h>

#include "linuxemu_fixture.h"
#include "sys/layouts/loadavg.h"
#include "sys/platform.h"
#include "sys/process_table.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST(LinuxEmuPlatformTest, ProcessTableHasThePlatformsPageSize) {
  const Roots roots{(hux::testing::SourceDir() / "tests/fixtures/proc/ps-basic").string(),
                    "/nonexistent", 16384};
  auto platform = NewPlatform(roots);
  EXPECT_EQ(platform->Processes().PageSize(), 16384u);
  EXPECT_EQ(scalar<std::int32_t>(platform->Sysctl(), "hw.pagesize"), 16384);
}

// This host, live: shapes and bounds rather than values.
TEST(LinuxEmuLiveTest, HostValuesHaveFreeBsdShapes) {
  if (::access("/proc/stat", R_OK) != 0) {
    GTEST_SKIP() << "no readable /proc/stat on this host";
  }
  auto platform = MakeHostPlatform();
  SysctlSource& s = platform->Sysctl();
  const std::int32_t ncpu = scalar<std::int32_t>(s, "hw.ncpu");
  EXPECT_GT(ncpu, 0);
  EXPECT_EQ(raw(s, "kern.cp_times").size(), static_cast<std::size_t>(ncpu) * 40);
  EXPECT_EQ(layouts::DecodeLoadavg(Bytes(raw(s, "vm.loadavg")))->Fscale, 2048);
  const std::uint64_t total = std::uint64_t{scalar<std::uint32_t>(s, "vm.stats.vm.v_page_count")} *
                              static_cast<std::uint64_t>(scalar<std::int32_t>(s, "hw.pagesize"));
  EXPECT_GT(total, 0u);
  EXPECT_LE(total, scalar<std::uint64_t>(s, "hw.physmem"));
  const std::vector<std::byte> dev = raw(s, "kern.devstat.all");
  EXPECT_EQ((dev.size() - 8) % 288, 0u);
  const auto vars = walk(s);
  EXPECT_GT(vars.size(), 20u);
  EXPECT_LT(vars.size(), 10000u);
  EXPECT_TRUE(platform->Interfaces().List().Ok());
}

}  // namespace
}  // namespace hux::sys::linuxemu
