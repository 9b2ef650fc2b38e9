#include "sys/linuxemu/linux_process_table.h"

#include <gtest/gtest.h>
#include <unistd.h>

#include <map>
#include <string>
#include <utility>
#include <vector>

#include "sys/layouts/kinfo_proc.h"
#include "temp_dir.h"

namespace hux::sys::linuxemu {
namespace {

using layouts::KinfoProc;

std::string fixtureRoot() {
  return (hux::testing::SourceDir() / "tests/fixtures/proc/ps-basic").string();
}

std::map<int, KinfoProc> readAll(ProcessTable& table, int op = kKernProcProc, int arg = 0) {
  std::map<int, KinfoProc> out;
  std::string err;
  EXPECT_TRUE(table.Open(&err)) << err;
  int count = -1;
  auto bytes = table.GetProcs(op, arg, &count);
  EXPECT_EQ(bytes.size(), static_cast<std::size_t>(count) * layouts::kKinfoProcSize);
  for (int i = 0; i < count; ++i) {
    auto kp = layouts::DecodeKinfoProc(
        bytes.subspan(static_cast<std::size_t>(i) * layouts::kKinfoProcSize,
                      layouts::kKinfoProcSize));
    EXPECT_TRUE(kp.has_value());
    if (kp) {
      out[kp->pid] = *kp;
    }
  }
  table.Close();
  return out;
}

TEST(LinuxProcessTableTest, MapsFixtureProcessesIntoFreebsdRecords) {
  const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  auto table = NewProcessTable(fixtureRoot());
  auto procs = readAll(*table);

  // 88 (stat cut short), 91 (status gone) and "self" are left out.
  ASSERT_EQ(procs.size(), 3u);
  ASSERT_TRUE(procs.count(1) && procs.count(2201) && procs.count(4242));

  const KinfoProc& sh = procs[2201];
  EXPECT_EQ(sh.Comm(), "sh");
  EXPECT_EQ(sh.ppid, 1);
  EXPECT_EQ(sh.stat, layouts::kStatSleep);
  EXPECT_EQ(sh.ruid, 1000u);
  EXPECT_EQ(sh.uid, 1001u);
  EXPECT_EQ(sh.rgid, 1000u);
  EXPECT_EQ(sh.ruNvcsw, 57);
  EXPECT_EQ(sh.ruNivcsw, 4);
  EXPECT_EQ(sh.ruInblock, 1048576 / 512);
  EXPECT_EQ(sh.ruOublock, 4196 / 512);  // rounded down to whole blocks
  EXPECT_EQ(sh.ruUtime.Micros(), 250 * 1000000 / hz);
  EXPECT_EQ(sh.ruStime.Micros(), 75 * 1000000 / hz);
  EXPECT_EQ(sh.runtime, (250 + 75) * 1000000 / hz);
  EXPECT_EQ(sh.size, 2654208u);
  EXPECT_EQ(sh.rssize, 398);
  EXPECT_EQ(sh.ruMaxrss, 1700);
  // Boot time 1797737344 plus starttime 146803 ticks.
  EXPECT_EQ(sh.start.sec, 1797737344 + static_cast<std::int64_t>(146803 / hz));
  EXPECT_EQ(sh.emuFdCount, -1);  // not asked to count

  // A process without an io file is kept, with no I/O.
  EXPECT_EQ(procs[1].Comm(), "process_api");
  EXPECT_EQ(procs[1].ruInblock, 0);
  EXPECT_EQ(procs[1].numthreads, 59);
  EXPECT_EQ(procs[1].nice, -10);
  EXPECT_EQ(procs[1].runtime, (133 + 248) * 1000000 / hz);

  // The name runs to the last ')'.
  EXPECT_EQ(procs[4242].Comm(), "tmux: a) b) c");
  EXPECT_EQ(procs[4242].pgid, 4242);
  EXPECT_EQ(procs[4242].sid, 4242);
}

// On a host with many CPUs and interrupt sources, "btime" lies well past 8 KiB of /proc/stat.
TEST(LinuxProcessTableTest, StartTimesFromABootTimeFarIntoProcStat) {
  const std::uint64_t hz = static_cast<std::uint64_t>(::sysconf(_SC_CLK_TCK));
  const std::string root =
      (hux::testing::SourceDir() / "tests/fixtures/linuxemu/many-cpus/proc").string();
  auto procs = readAll(*NewTrackerProcessTable(root));
  ASSERT_EQ(procs.count(4242), 1u);
  const layouts::Timeval since{static_cast<std::int64_t>(224050 / hz),
                               static_cast<std::int64_t>(224050 % hz * 1000000 / hz)};
  EXPECT_EQ(procs[4242].start.sec, 1797754455 + since.sec);
  EXPECT_EQ(procs[4242].start.usec, since.usec);
}

TEST(LinuxProcessTableTest, CountsDescriptorsWhenAsked) {
  auto table = NewProcessTable(fixtureRoot(), true);
  auto procs = readAll(*table);
  EXPECT_EQ(procs[2201].emuFdCount, 3);
  EXPECT_EQ(procs[1].emuFdCount, -1);  // no fd directory
}

TEST(LinuxProcessTableTest, SelectorsAndStates) {
  auto table = NewProcessTable(fixtureRoot());
  auto one = readAll(*table, kKernProcPid, 4242);
  ASSERT_EQ(one.size(), 1u);
  EXPECT_EQ(one.begin()->first, 4242);
  EXPECT_TRUE(readAll(*table, kKernProcPid, 88).empty());

  int count = -1;
  EXPECT_TRUE(table->GetProcs(kKernProcProc, 0, &count).empty()) << "not open";
  EXPECT_EQ(count, 0);
  ASSERT_TRUE(table->Open(nullptr));
  EXPECT_TRUE(table->GetProcs(99, 0, &count).empty()) << "unknown selector";
  EXPECT_EQ(count, 0);
  table->Close();
  table->Close();  // twice is harmless

  auto missing = NewProcessTable(fixtureRoot() + "/no-such-dir");
  std::string err;
  EXPECT_FALSE(missing->Open(&err));
  EXPECT_NE(err.find("no-such-dir"), std::string::npos);
}

// Streamed, the records are those GetProcs gives, byte for byte and in the same order,
// for every selector; the default streaming of a table that only has GetProcs agrees too.
TEST(LinuxProcessTableTest, StreamedRecordsAreTheRecordsOfGetProcs) {
  struct Collect final : ProcessRecordSink {
    std::vector<std::vector<std::byte>> got;
    bool Record(std::span<const std::byte> r) override {
      got.emplace_back(r.begin(), r.end());
      return true;
    }
  };
  auto table = NewProcessTable(fixtureRoot());
  for (auto [op, arg] : {std::pair{kKernProcProc, 0}, std::pair{kKernProcAll, 0},
                         std::pair{kKernProcPid, 4242}, std::pair{kKernProcPid, 88},
                         std::pair{99, 0}}) {
    ASSERT_TRUE(table->Open(nullptr));
    int count = -1;
    auto bytes = table->GetProcs(op, arg, &count);
    std::vector<std::vector<std::byte>> want;
    for (int i = 0; i < count; ++i) {
      auto r = bytes.subspan(static_cast<std::size_t>(i) * layouts::kKinfoProcSize,
                             layouts::kKinfoProcSize);
      want.emplace_back(r.begin(), r.end());
    }
    Collect streamed;
    EXPECT_EQ(table->StreamProcs(op, arg, streamed), want.size()) << op;
    EXPECT_EQ(streamed.got, want) << op;

    struct GetProcsOnly final : ProcessTable {
      ProcessTable& t;
      explicit GetProcsOnly(ProcessTable& inner) : t(inner) {}
      bool Open(std::string* e) override { return t.Open(e); }
      std::span<const std::byte> GetProcs(int o, int a, int* c) override {
        return t.GetProcs(o, a, c);
      }
      void Close() override {}
      std::size_t PageSize() override { return t.PageSize(); }
    } plain(*table);
    Collect byDefault;
    EXPECT_EQ(plain.StreamProcs(op, arg, byDefault), want.size()) << op;
    EXPECT_EQ(byDefault.got, want) << op;
    table->Close();
  }
  Collect none;
  EXPECT_EQ(table->StreamProcs(kKernProcProc, 0, none), 0u) << "not open";
}

TEST(LinuxProcessTableTest, LiveHostShowsThisProcess) {
  auto table = NewProcessTable();
  auto procs = readAll(*table);
  ASSERT_FALSE(procs.empty());
  auto self = procs.find(static_cast<int>(::getpid()));
  ASSERT_NE(self, procs.end());
  EXPECT_EQ(self->second.ppid, static_cast<int>(::getppid()));
  EXPECT_EQ(self->second.stat, layouts::kStatRun);
  EXPECT_GT(self->second.rssize, 0);
  EXPECT_GT(self->second.size, static_cast<std::uint64_t>(self->second.rssize));
  EXPECT_FALSE(self->second.Comm().empty());
  EXPECT_GT(table->PageSize(), 0u);
}

}  // namespace
}  // namespace hux::sys::linuxemu

namespace hux::sys::linuxemu {
namespace {

TEST(LinuxProcessTableTest, TrackerTableSkipsTheStatusFile) {
  auto full = readAll(*NewProcessTable(fixtureRoot()));
  auto lean = readAll(*NewTrackerProcessTable(fixtureRoot()));
  // Without the status file, a process whose status vanished is still read from stat.
  EXPECT_EQ(lean.size(), full.size() + 1);
  for (auto& [pid, kp] : full) {
    SCOPED_TRACE(pid);
    ASSERT_TRUE(lean.count(pid));
    const auto& l = lean[pid];
    EXPECT_EQ(l.Comm(), kp.Comm());
    EXPECT_EQ(l.runtime, kp.runtime);
    EXPECT_EQ(l.rssize, kp.rssize);
    EXPECT_EQ(l.ruInblock, kp.ruInblock);
    EXPECT_EQ(l.start.sec, kp.start.sec);
    EXPECT_EQ(l.uid, 0u);
  }
}

}  // namespace
}  // namespace hux::sys::linuxemu
