// File system space: which mounts, under which names, with which figures; a statfs that
// hangs holds a reading for at most its limit and never piles up helper tasks.

#include "stats/disk_usage_collector.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <string>
#include <thread>
#include <vector>

#include "fake_state.h"
#include "runtime/manual_clock.h"
#include "stats/disk_collector.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_platform.h"

namespace hux::stats {
namespace {

using namespace std::chrono_literals;
using sys::FileSystemUsage;
using sys::Mount;

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

Mount mount(std::uint64_t id, std::string dev, std::string point, std::string type,
            bool local = true) {
  return Mount{id, std::move(dev), std::move(point), std::move(type), local};
}

// 4 KiB blocks; df would print used = blocks - free, avail = avail.
FileSystemUsage usage(std::uint64_t blocks, std::uint64_t bfree, std::int64_t bavail) {
  FileSystemUsage u;
  u.BlockSize = 4096;
  u.Blocks = blocks;
  u.BlocksFree = bfree;
  u.BlocksAvailable = bavail;
  u.Files = 1000;
  u.FilesFree = 900;
  return u;
}

TEST(DiskUsageTest, TypesAndOptionsChooseTheMounts) {
  const DiskUsageOptions none;
  const DiskUsageOptions opts{{"tmpfs", "fuse"}, {"/scratch", "zroot/tmp", "ada1p1"}};
  struct Case {
    const char* name;
    Mount m;
    bool byDefault;
    bool withOptions;
  } cases[] = {
      {"ufs", mount(1, "/dev/ada0p2", "/", "ufs"), true, true},
      {"zfs", mount(2, "zroot/usr/home", "/usr/home", "zfs"), true, true},
      {"ext4", mount(3, "/dev/vda", "/", "ext4"), true, true},
      {"unknown type", mount(4, "/dev/da0s1", "/mnt", "msdosfs"), true, true},
      {"devfs", mount(5, "devfs", "/dev", "devfs"), false, false},
      {"procfs", mount(6, "procfs", "/proc", "procfs"), false, false},
      {"fdescfs", mount(7, "fdescfs", "/dev/fd", "fdescfs"), false, false},
      {"nullfs", mount(8, "/usr/src", "/jail/usr/src", "nullfs"), false, false},
      {"autofs", mount(9, "map -hosts", "/net", "autofs"), false, false},
      {"cd9660", mount(10, "/dev/cd0", "/cdrom", "cd9660"), false, false},
      {"squashfs", mount(11, "/dev/loop3", "/snap/core/1", "squashfs"), false, false},
      {"tmpfs, asked for", mount(12, "tmpfs", "/tmp", "tmpfs"), false, true},
      {"nfs", mount(13, "server:/export", "/home", "nfs"), false, false},
      {"fuse subtype, asked for as fuse", mount(14, "u@h:", "/h", "fuse.sshfs"), false, true},
      {"not local, whatever the type", mount(15, "//srv/x", "/x", "ufs", false), false, false},
      {"excluded by mount point", mount(16, "/dev/ada2p1", "/scratch", "ufs"), true, false},
      {"excluded by dataset", mount(17, "zroot/tmp", "/tmp", "zfs"), true, false},
      {"excluded by bare device", mount(18, "/dev/ada1p1", "/data", "ufs"), true, false},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(diskUsageWanted(c.m, none), c.byDefault);
    EXPECT_EQ(diskUsageWanted(c.m, opts), c.withOptions);
  }
}

TEST(DiskUsageTest, OptionListsSplitAtCommas) {
  EXPECT_EQ(SplitDiskUsageList(""), std::vector<std::string>{});
  EXPECT_EQ(SplitDiskUsageList("tmpfs, nfs,,fuse "),
            (std::vector<std::string>{"tmpfs", "nfs", "fuse"}));
  EXPECT_EQ(SplitDiskUsageList(" , "), std::vector<std::string>{});
}

TEST(DiskUsageTest, NamesAreTheDevicesOperatorsKnow) {
  struct Case {
    Mount m;
    const char* want;
  } cases[] = {
      {mount(1, "/dev/ada0p2", "/", "ufs"), "ada0p2"},
      {mount(2, "/dev/nvme0n1p1", "/", "ext4"), "nvme0n1p1"},
      {mount(3, "zroot/usr/home", "/usr/home", "zfs"), "zroot_usr_home"},
      {mount(4, "zroot", "/zroot", "zfs"), "zroot"},
      {mount(5, "/dev/gpt/rootfs", "/", "ufs"), "gpt_rootfs"},
      {mount(6, "/dev/mapper/vg-root", "/", "ext4"), "mapper_vg_root"},
      {mount(7, "tmpfs", "/var/run", "tmpfs"), "var_run"},  // no device: the mount point
      {mount(8, "none", "/tmp", "tmpfs"), "tmp"},
      {mount(9, "tmpfs", "/", "tmpfs"), "_"},
      {mount(10, "Pool/Data.Set", "/d", "zfs"), "pool_data_set"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.m.Device);
    EXPECT_EQ(diskUsageName(c.m), c.want);
  }
}

TEST(DiskUsageTest, FiguresFollowDf) {
  telemetry::Sample s = telemetry::NewSample(1, 100);
  // df: 1000 blocks, 300 free, 250 available: used 700, capacity 700 / 950 = 74%.
  ASSERT_TRUE(addDiskUsagePoints(s, "ada0p2", usage(1000, 300, 250)));
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.percent_free").Value, 100.0 * 250 / 950);
  EXPECT_EQ(s.Get("os.disk.ada0p2.percent_free").Type, 'g');
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.fs_bytes_total").Value, 1000.0 * 4096);
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.fs_bytes_free").Value, 300.0 * 4096);
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.fs_bytes_available").Value, 250.0 * 4096);
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.fs_inodes_total").Value, 1000);
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0p2.fs_inodes_free").Value, 900);
  EXPECT_EQ(s.GetNumMetrics(), 6);

  // UFS with root writing into the 8% reserve: available below zero, and so the share.
  ASSERT_TRUE(addDiskUsagePoints(s, "ada1p1", usage(1000, 50, -30)));
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada1p1.percent_free").Value, 100.0 * -30 / 920);
  EXPECT_DOUBLE_EQ(s.Get("os.disk.ada1p1.fs_bytes_available").Value, -30.0 * 4096);
  // Empty but all reserved: nothing left for a user.
  ASSERT_TRUE(addDiskUsagePoints(s, "r", usage(1000, 1000, 0)));
  EXPECT_DOUBLE_EQ(s.Get("os.disk.r.percent_free").Value, 0);
  // No blocks: a pseudo file system of a type the table does not know.
  EXPECT_FALSE(addDiskUsagePoints(s, "p", usage(0, 0, 0)));
  EXPECT_FALSE(s.Has("os.disk.p.percent_free"));
}

TEST(DiskUsageTest, NamesStayApartFromTheDiskStatistics) {
  // A whole-disk file system on ada0 and one whose device is named like a disk total: the
  // disk collector's per-device and total points keep their values.
  telemetry::Sample s =
      parseDisksStatusFreebsd(sys::fixture::DevstatAll({sys::fixture::Disk("ada", 0)}), 1, 100);
  const telemetry::Sample disks = s;
  ASSERT_TRUE(addDiskUsagePoints(s, "ada0", usage(1000, 300, 250)));
  ASSERT_TRUE(addDiskUsagePoints(s, "bytes_read", usage(1000, 300, 250)));
  EXPECT_EQ(s.GetNumMetrics(), disks.GetNumMetrics() + 12);
  for (const auto& [name, spec] : disks.Points) {
    EXPECT_DOUBLE_EQ(s.Get(name).Value, spec.Value) << name;
  }
  for (const auto& [name, spec] : s.Points) {
    if (disks.Has(name)) {
      continue;
    }
    const std::string suffix = name.substr(name.rfind('.') + 1);
    for (const DiskMetric& m : kDiskMetrics) {
      EXPECT_NE(suffix, m.Suffix) << name;
    }
  }
}

struct Logged {
  std::vector<std::string> lines;
  sys::ExpLoggerState::LogFn fn() {
    return [this](const std::string& prefix, const runtime::Error& e) {
      lines.push_back(prefix + " " + e.Message());
    };
  }
};

TEST(DiskUsageTest, EachDeviceOnceAndVanishedFileSystemsQuietly) {
  sys::fixture::FixtureFileSystems fs;
  fs.SetMounts({mount(1, "/dev/ada0p2", "/", "ufs"), mount(2, "devfs", "/dev", "devfs"),
                mount(3, "zroot/usr/home", "/usr/home", "zfs"),
                mount(4, "/dev/ada0p2", "/jail/base", "ufs"),  // the same device again
                mount(5, "/dev/da0p1", "/gone", "ufs"),        // unmounted, directory removed
                mount(6, "/dev/da1p1", "/over", "ufs"),        // unmounted, directory kept
                mount(7, "/dev/da2p1", "/broken", "ufs")});
  fs.SetUsage("/", usage(1000, 300, 250));
  fs.SetUsage("/usr/home", usage(2000, 1000, 1000));
  fs.SetUsage("/jail/base", usage(5, 5, 5));
  fs.SetUsageErrno("/gone", ENOENT);
  FileSystemUsage below = usage(9, 9, 9);
  below.Id = 1;  // the root file system answers for its directory
  fs.SetUsage("/over", below);
  fs.SetUsageErrno("/broken", EIO);
  runtime::ManualClock clock;
  Logged log;
  DiskUsageCollector c(fs, clock, 7, {}, log.fn());
  SampleChannel out(4);
  testing::FakeState state;
  c.Tick(kT0, out, state);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->Host, 7u);
  EXPECT_EQ(s->Timestamp, 1'700'000'000u);
  EXPECT_EQ(s->GetNumMetrics(), 12);
  EXPECT_DOUBLE_EQ(s->Get("os.disk.ada0p2.fs_bytes_total").Value, 1000.0 * 4096);
  EXPECT_TRUE(s->Has("os.disk.zroot_usr_home.percent_free"));
  EXPECT_EQ(fs.Calls("/dev"), 0);
  EXPECT_EQ(fs.Calls("/jail/base"), 0);
  EXPECT_EQ(log.lines, (std::vector<std::string>{"statfs: /broken: Input/output error"}));
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));

  fs.SetMountsError(runtime::Error("getmntinfo: Cannot allocate memory"));
  c.Tick(kT0 + 10s, out, state);
  EXPECT_FALSE(testing::Take(out).has_value());
  EXPECT_EQ(log.lines.back(), "getmntinfo: getmntinfo: Cannot allocate memory");
  EXPECT_EQ(state.Get(), "ERROR");
}

// Runs one tick on its own thread, advancing the clock by 1 s whenever the tick waits on a
// call that has newly blocked in the fixture, and returns how many seconds it advanced.
int tickAdvancing(DiskUsageCollector& c, runtime::ManualClock& clock,
                  sys::fixture::FixtureFileSystems& fs, runtime::WallTime t, SampleChannel& out,
                  checkin::State& state) {
  std::atomic<bool> done{false};
  const int before = fs.Blocked();
  std::thread tick([&] {
    c.Tick(t, out, state);
    done = true;
  });
  int advanced = 0;
  while (!done) {
    if (clock.WaitForBlocked(1, 20ms) && fs.Blocked() > before + advanced) {
      clock.Advance(1s);
      ++advanced;
    }
  }
  tick.join();
  return advanced;
}

bool eventually(const std::function<bool()>& f) {
  for (int i = 0; i < 500 && !f(); ++i) {
    std::this_thread::sleep_for(10ms);
  }
  return f();
}

TEST(DiskUsageTest, AHungFileSystemCostsOneLimitThenIsLeftAlone) {
  sys::fixture::FixtureFileSystems fs;
  fs.SetMounts({mount(1, "srv:/x", "/nfs", "nfs"), mount(2, "/dev/ada0p2", "/", "ufs")});
  fs.SetUsage("/nfs", usage(100, 10, 10));
  fs.SetUsage("/", usage(1000, 300, 250));
  fs.Hang("/nfs");
  runtime::ManualClock clock;
  Logged log;
  DiskUsageCollector c(fs, clock, 7, DiskUsageOptions{{"nfs"}, {}}, log.fn());
  SampleChannel out(4);
  testing::FakeState state;

  EXPECT_EQ(tickAdvancing(c, clock, fs, kT0, out, state), 1);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Has("os.disk.ada0p2.percent_free"));
  EXPECT_FALSE(s->Has("os.disk.srv_x.percent_free"));
  EXPECT_EQ(state.Get(), "WARN /nfs does not answer");
  ASSERT_EQ(log.lines.size(), 1u);
  EXPECT_EQ(log.lines[0],
            "statfs/hung: /nfs (nfs): no answer within 1s; not asked again until "
            "it answers");

  // While it hangs: not asked again, no wait, the rest read as before.
  for (int i = 1; i <= 3; ++i) {
    EXPECT_EQ(tickAdvancing(c, clock, fs, kT0 + i * 10s, out, state), 0);
    EXPECT_TRUE(testing::Take(out).has_value());
  }
  EXPECT_EQ(fs.Calls("/nfs"), 1);
  EXPECT_EQ(fs.Calls("/"), 4);
  EXPECT_EQ(c.HelpersForTest(), 2);  // the hung one and the one that took its place

  // Its call returns: its task ends, and the next reading includes it again.
  fs.Release("/nfs");
  ASSERT_TRUE(eventually([&] { return c.HelpersForTest() == 1; }));
  EXPECT_EQ(tickAdvancing(c, clock, fs, kT0 + 40s, out, state), 0);
  s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_TRUE(s->Has("os.disk.srv_x.percent_free"));
  EXPECT_EQ(state.Get(), "OK");
}

TEST(DiskUsageTest, HungCallsNeverPileUp) {
  sys::fixture::FixtureFileSystems fs;
  std::vector<Mount> mounts;
  for (int i = 0; i < 6; ++i) {
    const std::string p = "/h" + std::to_string(i);
    mounts.push_back(mount(10 + i, "/dev/da" + std::to_string(i), p, "ufs"));
    fs.SetUsage(p, usage(100, 50, 50));
    fs.Hang(p);
  }
  fs.SetMounts(mounts);
  runtime::ManualClock clock;
  Logged log;
  DiskUsageCollector c(fs, clock, 7, {}, log.fn());
  SampleChannel out(4);
  testing::FakeState state;
  // Four calls are given up on; the other two are not started.
  EXPECT_EQ(tickAdvancing(c, clock, fs, kT0, out, state), kDiskUsageMaxHung);
  EXPECT_FALSE(testing::Take(out).has_value());
  for (int i = 1; i <= 5; ++i) {
    EXPECT_EQ(tickAdvancing(c, clock, fs, kT0 + i * 10s, out, state), 0);
  }
  EXPECT_EQ(c.HelpersForTest(), kDiskUsageMaxHung);
  EXPECT_EQ(fs.Blocked(), kDiskUsageMaxHung);
  EXPECT_EQ(fs.Calls("/h4") + fs.Calls("/h5"), 0);
  EXPECT_EQ(state.Get(), "WARN /h0 does not answer");

  for (const Mount& m : mounts) {
    fs.Release(m.MountPoint);
  }
  ASSERT_TRUE(eventually([&] { return c.HelpersForTest() == 0; }));
  EXPECT_EQ(tickAdvancing(c, clock, fs, kT0 + 60s, out, state), 0);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 6 * 6);
  EXPECT_EQ(c.HelpersForTest(), 1);
}

}  // namespace
}  // namespace hux::stats
