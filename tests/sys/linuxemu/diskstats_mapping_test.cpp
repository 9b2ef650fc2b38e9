// kern.devstat.all from /proc/diskstats and /sys/block.

#include <gtest/gtest.h>

#include <cmath>

#include "linuxemu_fixture.h"
#include "sys/layouts/devstat.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, DisksFromDiskstats) {
  const std::vector<std::byte> v = raw(*src, "kern.devstat.all");
  const layouts::DevstatTable t{Bytes(v)};
  // loop0 never did I/O and vda1 is a partition: both left out.
  ASSERT_EQ(t.Count(), 2u);
  EXPECT_EQ(v.size(), 8 + 2 * layouts::kDevstatSize);
  const layouts::DevstatRecord vda = t.At(0);
  EXPECT_EQ(vda.Name(), "vd");
  EXPECT_EQ(vda.UnitNumber, 0);
  EXPECT_EQ(vda.EndCount, 43904u + 29566u + 9173u + 641u);
  EXPECT_EQ(vda.StartCount, vda.EndCount);
  EXPECT_EQ(vda.Bytes, (std::array<std::uint64_t, 4>{0, 4479970ull * 512, 4807064ull * 512,
                                                     3393176ull * 512}));
  EXPECT_EQ(vda.Operations, (std::array<std::uint64_t, 4>{641, 43904, 29566, 9173}));
  EXPECT_NEAR(layouts::BintimeToMicros(vda.Duration[layouts::kDevstatRead]), 49670000.0, 1e-3);
  EXPECT_NEAR(layouts::BintimeToMicros(vda.Duration[layouts::kDevstatNoData]), 967000.0, 1e-3);
  EXPECT_NEAR(layouts::BintimeToMicros(vda.BusyTime), 36780000.0, 1e-3);
  const layouts::DevstatRecord nvme = t.At(1);
  EXPECT_EQ(nvme.Name(), "nvme0n");
  EXPECT_EQ(nvme.UnitNumber, 1);
  EXPECT_EQ(nvme.StartCount, 3003u);  // 3 in flight
  EXPECT_EQ(nvme.BlockSize, 4096u);
  EXPECT_EQ(nvme.Bytes[layouts::kDevstatFree], 0u);  // an old kernel without discards
  EXPECT_EQ(scalar<std::int32_t>(*src, "kern.devstat.numdevs"), 2);
  EXPECT_EQ(scalar<std::int32_t>(*src, "kern.devstat.version"), 6);
}

// FreeBSD's devstat has driver-level disks only: an I/O counted once by a sum over the
// table. Partitions and the devices stacked on disks (LVM, md) would count it again.
TEST(LinuxEmuDisksTest, OnlyDisksThatNothingIsStackedUnder) {
  struct Case {
    const char* tree;
    std::vector<std::pair<std::string, std::int32_t>> disks;  // driver, unit
    std::uint64_t reads;                                      // summed over the table
  };
  const Case cases[] = {
      {"stacked", {{"vd", 0}, {"vd", 1}, {"vd", 2}}, 50870 + 1200 + 1300},
      {"no-sysblock",
       {{"sd", 0}, {"sd", 1}, {"nvme0n", 1}, {"mmcblk", 0}},
       9120 + 600 + 21000 + 3100},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.tree);
    auto src = NewSysctlSource(caseRoots(caseDir(c.tree)));
    const std::vector<std::byte> v = raw(*src, "kern.devstat.all");
    const layouts::DevstatTable t{Bytes(v)};
    std::vector<std::pair<std::string, std::int32_t>> disks;
    std::uint64_t reads = 0;
    for (std::size_t i = 0; i < t.Count(); ++i) {
      disks.emplace_back(t.At(i).Name(), t.At(i).UnitNumber);
      reads += t.At(i).Operations[layouts::kDevstatRead];
    }
    std::sort(disks.begin(), disks.end());
    auto want = c.disks;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(disks, want);
    EXPECT_EQ(reads, c.reads);
  }
}

// The kernel prints the millisecond fields as 32-bit numbers; FreeBSD's bintimes never wrap.
TEST(LinuxEmuDisksTest, MillisecondFieldsCarryOnPastTwoToThe32) {
  hux::testing::TempDir dir;
  auto src = NewSysctlSource(caseRoots(dir.Path()));
  auto vda = [&] {
    const std::vector<std::byte> v = raw(*src, "kern.devstat.all");
    const layouts::DevstatTable t{Bytes(v)};
    EXPECT_EQ(t.Count(), 1u);
    return t.Count() == 1 ? t.At(0) : layouts::DevstatRecord{};
  };
  auto ms = [](const layouts::Bintime& b) {
    return static_cast<std::uint64_t>(std::llround(layouts::BintimeToMicros(b) / 1000));
  };
  copyOver(caseDir("diskstats-wrap/before"), dir.Path());
  const layouts::DevstatRecord before = vda();
  EXPECT_EQ(ms(before.Duration[layouts::kDevstatRead]), 4294966296u);
  copyOver(caseDir("diskstats-wrap/after"), dir.Path());
  const layouts::DevstatRecord after = vda();
  struct Case {
    const char* field;
    layouts::Bintime got;
    std::uint64_t want;
  };
  const Case cases[] = {
      {"read", after.Duration[layouts::kDevstatRead], 4294966296ull + 1000 + 704},
      {"write", after.Duration[layouts::kDevstatWrite], 4294967000ull + 296 + 300},
      {"busy", after.BusyTime, 4294966796ull + 500 + 204},
      {"free", after.Duration[layouts::kDevstatFree], 4294967290ull + 6 + 6},
      {"flush", after.Duration[layouts::kDevstatNoData], 4294967295ull + 1 + 4},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.field);
    EXPECT_EQ(ms(c.got), c.want);
  }
  // A new device under the old name (its operation count went back) starts afresh.
  dir.WriteFile("proc/diskstats", " 254 0 vda 5 0 40 7 0 0 0 0 0 9 9\n");
  EXPECT_EQ(ms(vda().Duration[layouts::kDevstatRead]), 7u);
  EXPECT_EQ(ms(vda().BusyTime), 9u);
}

TEST(LinuxEmuTest, DevstatGenerationFollowsTheDiskList) {
  hux::testing::TempDir dir;
  fs::create_directories(dir.Path() / "proc");
  dir.WriteFile("proc/diskstats", "8 0 sda 1 0 8 1 0 0 0 0 0 1 1\n");
  auto src =
      NewSysctlSource(Roots{(dir.Path() / "proc").string(), (dir.Path() / "nosys").string(), 4096});
  auto gen = [&] {
    return layouts::DevstatTable(Bytes(raw(*src, "kern.devstat.all"))).Generation();
  };
  const std::uint64_t g1 = gen();
  EXPECT_EQ(gen(), g1);
  dir.WriteFile("proc/diskstats",
                "8 0 sda 2 0 8 1 0 0 0 0 0 1 1\n8 16 sdb 1 0 8 1 0 0 0 0 0 1 1\n");
  const std::uint64_t g2 = gen();
  EXPECT_EQ(g2, g1 + 1);
  const std::vector<std::byte> v = raw(*src, "kern.devstat.all");
  const layouts::DevstatTable t{Bytes(v)};
  ASSERT_EQ(t.Count(), 2u);  // without /sys/block every disk counts
  EXPECT_EQ(t.At(1).Name(), "sd");
  EXPECT_EQ(t.At(1).UnitNumber, 1);
}

}  // namespace
}  // namespace hux::sys::linuxemu
