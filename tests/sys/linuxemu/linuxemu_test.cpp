#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <algorithm>
#include <cmath>
#include <map>
#include <set>
#include <string>
#include <vector>

#include "sys/interface_lister.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/layouts/devstat.h"
#include "sys/layouts/loadavg.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "sys/platform.h"
#include "sys/process_table.h"
#include "sys/sysctl_access.h"
#include "temp_dir.h"

namespace hux::sys::linuxemu {
namespace {

namespace fs = std::filesystem;
using layouts::Bytes;

Roots fixtureRoots() {
  const fs::path base = hux::testing::SourceDir() / "tests/fixtures/proc";
  return Roots{(base / "proc").string(), (base / "sys").string(), 4096};
}

// One of the trees of tests/fixtures/linuxemu (a subtree of it with `sub`).
fs::path caseDir(const std::string& name) {
  return hux::testing::SourceDir() / "tests/fixtures/linuxemu" / name;
}
Roots caseRoots(const fs::path& dir) {
  return Roots{(dir / "proc").string(), (dir / "sys").string(), 4096};
}

// Copies a fixture tree over `dst`, for cases that read a file twice.
void copyOver(const fs::path& src, const fs::path& dst) {
  fs::copy(src, dst, fs::copy_options::recursive | fs::copy_options::overwrite_existing);
}

// The full value (not the by-name string form) of a variable.
std::vector<std::byte> raw(SysctlSource& s, const std::string& name, int* errOut = nullptr) {
  std::size_t len = 0;
  int err = 0;
  if (s.SysctlByName(name, nullptr, &len, &err) != 0) {
    if (errOut) {
      *errOut = err;
    }
    return {};
  }
  std::vector<std::byte> v(len);
  EXPECT_EQ(s.SysctlByName(name, v.data(), &len, &err), 0) << name;
  v.resize(len);
  if (errOut) {
    *errOut = 0;
  }
  return v;
}

template <class T>
T scalar(SysctlSource& s, const std::string& name) {
  const std::vector<std::byte> v = raw(s, name);
  EXPECT_EQ(v.size(), sizeof(T)) << name;
  T out{};
  std::memcpy(&out, v.data(), std::min(v.size(), sizeof(T)));
  return out;
}

int errnoOf(SysctlSource& s, const std::string& name) {
  int err = 0;
  raw(s, name, &err);
  return err;
}

class LinuxEmuFixtureTest : public ::testing::Test {
 protected:
  std::unique_ptr<SysctlSource> src = NewSysctlSource(fixtureRoots());
};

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

TEST_F(LinuxEmuFixtureTest, LoadAverageInFixedPoint) {
  const auto l = layouts::DecodeLoadavg(Bytes(raw(*src, "vm.loadavg")));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Ldavg[0], 16712u);  // 8.16 * 2048, rounded
  EXPECT_EQ(l->Ldavg[1], 13312u);
  EXPECT_EQ(l->Ldavg[2], 6717u);
  EXPECT_EQ(l->Fscale, 2048);
}

TEST_F(LinuxEmuFixtureTest, MemoryPagesFromMeminfoAndVmstat) {
  EXPECT_EQ(scalar<std::int32_t>(*src, "hw.pagesize"), 4096);
  EXPECT_EQ(scalar<std::uint64_t>(*src, "hw.physmem"), 24680700ull * 1024);
  struct Case {
    const char* name;
    std::uint32_t pages;
  };
  const Case cases[] = {
      {"vm.stats.vm.v_page_count", 6170175},  {"vm.stats.vm.v_free_count", 5832966},
      {"vm.stats.vm.v_active_count", 93873},  {"vm.stats.vm.v_inactive_count", 165467},
      {"vm.stats.vm.v_wire_count", 77869},    {"vm.stats.vm.v_cache_count", 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(scalar<std::uint32_t>(*src, c.name), c.pages);
  }
  EXPECT_EQ(scalar<std::uint64_t>(*src, "vm.stats.vm.v_swappgsin"), 12u);
  EXPECT_EQ(scalar<std::uint64_t>(*src, "vm.stats.vm.v_swappgsout"), 34u);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_laundry_count"), ENOENT);
}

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
      {"no-sysblock", {{"sd", 0}, {"sd", 1}, {"nvme0n", 1}, {"mmcblk", 0}},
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

TEST(LinuxEmuMemTest, AMissingMeminfoKeyLosesOnlyItsVariables) {
  auto src = NewSysctlSource(caseRoots(caseDir("meminfo-partial")));
  EXPECT_EQ(scalar<std::uint64_t>(*src, "hw.physmem"), 24680696ull * 1024);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_page_count"), 24680696u / 4);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_free_count"), 10802148u / 4);
  EXPECT_EQ(scalar<std::uint32_t>(*src, "vm.stats.vm.v_active_count"), 3855596u / 4);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_inactive_count"), ENOENT);
  EXPECT_EQ(errnoOf(*src, "vm.stats.vm.v_wire_count"), ENOENT);  // needs all four
}

TEST(LinuxEmuPlatformTest, ProcessTableHasThePlatformsPageSize) {
  const Roots roots{(hux::testing::SourceDir() / "tests/fixtures/proc/ps-basic").string(),
                    "/nonexistent", 16384};
  auto platform = NewPlatform(roots);
  EXPECT_EQ(platform->Processes().PageSize(), 16384u);
  EXPECT_EQ(scalar<std::int32_t>(platform->Sysctl(), "hw.pagesize"), 16384);
}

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
      {"dev.eth.0.mac_stats.rx_frames_64", ENOENT, 0},   // Linux keeps no histogram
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

TEST_F(LinuxEmuFixtureTest, KernelNames) {
  EXPECT_EQ(SysctlByName(*src, "kern.ostype").Value(), "Linux");
  EXPECT_EQ(SysctlByName(*src, "kern.osrelease").Value(), "6.1.0-fixture");
  EXPECT_EQ(SysctlByName(*src, "kern.hostname").Value(), "fixture-host");
  EXPECT_EQ(raw(*src, "kern.ostype").back(), std::byte{0});  // strings keep their zero
}

// The variables walk as the report does it: next, name, format, value, by number only.
std::map<std::string, std::string> walk(SysctlSource& s, int limit = 10000) {
  std::map<std::string, std::string> out;
  std::vector<int> oid{1};
  for (int i = 0; i < limit; ++i) {
    std::vector<int> q{0, 2};
    q.insert(q.end(), oid.begin(), oid.end());
    auto next = SysctlRawBytes(s, q, q.size());
    if (!next.Ok()) {
      break;
    }
    oid.assign(next->size() / 4, 0);
    std::memcpy(oid.data(), next->data(), oid.size() * 4);
    q = {0, 1};
    q.insert(q.end(), oid.begin(), oid.end());
    auto name = Sysctl(s, q, q.size());
    q[1] = 4;
    auto fmt = SysctlRawBytes(s, q, q.size());
    if (!name.Ok() || !fmt.Ok() || fmt->size() < 4) {
      continue;
    }
    std::uint32_t kind;
    std::memcpy(&kind, fmt->data(), 4);
    auto value = SysctlRawBytes(s, oid, oid.size());
    if (!value.Ok()) {
      continue;
    }
    const auto type = kind & layouts::kCtlTypeMask;
    if (type == layouts::kCtlTypeString) {
      out[*name] = std::string(reinterpret_cast<const char*>(value->data()),
                               value->empty() ? 0 : value->size() - 1);
    } else if (type == layouts::kCtlTypeInt && value->size() == 4) {
      std::int32_t v;
      std::memcpy(&v, value->data(), 4);
      out[*name] = std::to_string(v);
    } else if ((type == layouts::kCtlTypeS64 || type == layouts::kCtlTypeU64) &&
               value->size() == 8) {
      std::int64_t v;
      std::memcpy(&v, value->data(), 8);
      out[*name] = type == layouts::kCtlTypeU64 ? std::to_string(static_cast<std::uint64_t>(v))
                                                : std::to_string(v);
    } else {
      out[*name] = std::string("<").append(std::to_string(value->size())).append(" bytes>");
    }
  }
  return out;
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

TEST(LinuxEmuTest, WriteOnlyAndMissingFiles) {
  hux::testing::TempDir dir;
  fs::create_directories(dir.Path() / "proc/sys/vm");
  dir.WriteFile("proc/sys/vm/swappiness", "60\n");
  const std::string dropCaches = dir.WriteFile("proc/sys/vm/drop_caches", "");
  ::chmod(dropCaches.c_str(), 0200);
  dir.WriteFile("proc/loadavg", "garbage\n");
  dir.WriteFile("proc/stat", "intr 1 2 3\nbtime 5\n");
  auto src = NewSysctlSource(Roots{(dir.Path() / "proc").string(), (dir.Path() / "sys").string(), 4096});
  const auto vars = walk(*src);
  EXPECT_EQ(vars.count("vm.swappiness"), 1u);
  EXPECT_EQ(vars.count("vm.drop_caches"), 0u);
  struct Case {
    const char* name;
    int err;
  };
  const Case cases[] = {
      {"vm.loadavg", EIO},           {"kern.cp_times", EIO},
      {"hw.ncpu", EIO},              {"kern.devstat.all", ENOENT},
      {"vm.stats.vm.v_page_count", ENOENT}, {"vm.stats.vm.v_swappgsin", ENOENT},
      {"kern.ostype", ENOENT},       {"no.such.thing", ENOENT},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(errnoOf(*src, c.name), c.err);
  }
  EXPECT_FALSE(NewInterfaceLister(Roots{dir.Str(), dir.Str(), 0})->List().Ok());
}

TEST(LinuxEmuTest, DevstatGenerationFollowsTheDiskList) {
  hux::testing::TempDir dir;
  fs::create_directories(dir.Path() / "proc");
  dir.WriteFile("proc/diskstats", "8 0 sda 1 0 8 1 0 0 0 0 0 1 1\n");
  auto src = NewSysctlSource(Roots{(dir.Path() / "proc").string(), (dir.Path() / "nosys").string(), 4096});
  auto gen = [&] { return layouts::DevstatTable(Bytes(raw(*src, "kern.devstat.all"))).Generation(); };
  const std::uint64_t g1 = gen();
  EXPECT_EQ(gen(), g1);
  dir.WriteFile("proc/diskstats", "8 0 sda 2 0 8 1 0 0 0 0 0 1 1\n8 16 sdb 1 0 8 1 0 0 0 0 0 1 1\n");
  const std::uint64_t g2 = gen();
  EXPECT_EQ(g2, g1 + 1);
  const std::vector<std::byte> v = raw(*src, "kern.devstat.all");
  const layouts::DevstatTable t{Bytes(v)};
  ASSERT_EQ(t.Count(), 2u);  // without /sys/block every disk counts
  EXPECT_EQ(t.At(1).Name(), "sd");
  EXPECT_EQ(t.At(1).UnitNumber, 1);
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
