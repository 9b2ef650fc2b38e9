// kern.cp_times, kern.cp_time, hw.ncpu, kern.clockrate and kern.boottime from /proc/stat.

#include <gtest/gtest.h>

#include "linuxemu_fixture.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, CpuTimesFromProcStat) {
  const std::vector<std::byte> v = raw(*src, "kern.cp_times");
  ASSERT_EQ(v.size(), 2 * layouts::kCpTimeSize);
  // user, nice, system, irq+softirq, idle+iowait; steal left out.
  EXPECT_EQ(layouts::CpTimeAt(Bytes(v), 0), (layouts::CpTime{22999, 0, 3017, 686, 174214}));
  EXPECT_EQ(layouts::CpTimeAt(Bytes(v), 1), (layouts::CpTime{22457, 0, 3166, 426, 174879}));
  const std::vector<std::byte> total = raw(*src, "kern.cp_time");
  EXPECT_EQ(layouts::CpTimeAt(Bytes(total), 0), layouts::SumCpTimes(Bytes(v)));
  EXPECT_EQ(scalar<std::int32_t>(*src, "hw.ncpu"), 2);
  const auto clock = layouts::DecodeClockinfo(Bytes(raw(*src, "kern.clockrate")));
  ASSERT_TRUE(clock.has_value());
  EXPECT_EQ(clock->Stathz, 100);  // /proc/stat counts USER_HZ ticks
  EXPECT_EQ(clock->Tick, 10000);
  const std::vector<std::byte> boot = raw(*src, "kern.boottime");
  ASSERT_EQ(boot.size(), 16u);
  EXPECT_EQ(layouts::LoadLE<std::int64_t>(Bytes(boot), 0), 1766198400);
}

// FreeBSD keeps a place in kern.cp_times for every CPU; an offline Linux CPU loses its line.
TEST(LinuxEmuCpuTest, OfflineCpuKeepsItsPlaceSoSumsNeverFall) {
  hux::testing::TempDir dir;
  auto src = NewSysctlSource(caseRoots(dir.Path()));
  copyOver(caseDir("cpu-offline/before"), dir.Path());
  const std::vector<std::byte> before = raw(*src, "kern.cp_times");
  ASSERT_EQ(before.size(), 4 * layouts::kCpTimeSize);
  copyOver(caseDir("cpu-offline/after"), dir.Path());
  const std::vector<std::byte> after = raw(*src, "kern.cp_times");
  ASSERT_EQ(after.size(), 4 * layouts::kCpTimeSize);
  EXPECT_EQ(layouts::CpTimeAt(Bytes(after), 2), layouts::CpTimeAt(Bytes(before), 2));
  EXPECT_EQ(layouts::CpTimeAt(Bytes(after), 3),
            (layouts::CpTime{106051, 2365, 10521, 59, 110235 + 59}));
  const layouts::CpTime b = layouts::SumCpTimes(Bytes(before));
  const layouts::CpTime a = layouts::SumCpTimes(Bytes(after));
  EXPECT_EQ(a.User, b.User + 3 * 50);
  EXPECT_EQ(a.Idle, b.Idle + 3 * 48);
  EXPECT_EQ(a.Sys, b.Sys);
  EXPECT_EQ(layouts::CpTimeAt(Bytes(raw(*src, "kern.cp_time")), 0), a);
  EXPECT_EQ(scalar<std::int32_t>(*src, "hw.ncpu"), 3);  // online now
}

TEST(LinuxEmuCpuTest, ManyCpusAndABootTimePastTheFirstKilobytes) {
  auto src = NewSysctlSource(caseRoots(caseDir("many-cpus")));
  EXPECT_EQ(raw(*src, "kern.cp_times").size(), 128 * layouts::kCpTimeSize);
  EXPECT_EQ(scalar<std::int32_t>(*src, "hw.ncpu"), 128);
  const std::vector<std::byte> boot = raw(*src, "kern.boottime");
  ASSERT_EQ(boot.size(), 16u);
  EXPECT_EQ(layouts::LoadLE<std::int64_t>(Bytes(boot), 0), 1797754455);
}

}  // namespace
}  // namespace hux::sys::linuxemu
