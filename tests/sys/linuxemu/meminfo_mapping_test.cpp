// The page counts and swap counters from /proc/meminfo and /proc/vmstat.

#include <gtest/gtest.h>

#include <cerrno>

#include "linuxemu_fixture.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, MemoryPagesFromMeminfoAndVmstat) {
  EXPECT_EQ(scalar<std::int32_t>(*src, "hw.pagesize"), 4096);
  EXPECT_EQ(scalar<std::uint64_t>(*src, "hw.physmem"), 24680700ull * 1024);
  struct Case {
    const char* name;
    std::uint32_t pages;
  };
  const Case cases[] = {
      {"vm.stats.vm.v_page_count", 6170175}, {"vm.stats.vm.v_free_count", 5832966},
      {"vm.stats.vm.v_active_count", 93873}, {"vm.stats.vm.v_inactive_count", 165467},
      {"vm.stats.vm.v_wire_count", 77869},   {"vm.stats.vm.v_cache_count", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalar<std::uint32_t>(*src, c.name), c.pages);
  }
  EXPECT_EQ(scalar<std::uint64_t>(*src, "vm.stats.vm.v_swappgsin"), 12u);
  EXPECT_EQ(scalar<std::uint64_t>(*src, "vm.stats.vm.v_swappgsout"), 34u);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_laundry_count"), ENOENT);
}

TEST(LinuxEmuMemTest, AMissingMeminfoKeyLosesOnlyItsVariables) {
  auto src = NewSysctlSource(caseRoots(caseDir("meminfo-partial")));
  EXPECT_EQ(scalar<std::uint64_t>(*src, "hw.physmem"), 24680696ull * 1024);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_page_count"), 24680696u / 4);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_free_count"), 10802148u / 4);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_active_count"), 3855596u / 4);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_inactive_count"), ENOENT);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_wire_count"), ENOENT);  // needs all four
}

}  // namespace
}  // namespace hux::sys::linuxemu
