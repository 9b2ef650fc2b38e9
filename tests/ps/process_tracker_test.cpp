#include "ps/process_tracker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <string>
#include <vector>

#include "log/log.h"
#include "sys/fixture/process_builders.h"
#include "log_capture.h"

namespace hux::ps {
namespace {

using sys::fixture::FixtureProcessTable;
using sys::fixture::Proc;
using sys::fixture::Snapshot;

const std::vector<std::string> kSiblings = {"hux-supervisor", "hux-aggregator",
                                            "hux-os-metrics"};

ProcessRawData raw(std::uint32_t pid, std::string_view name, std::uint64_t userTime,
                   std::uint64_t rss = 0, std::uint64_t start = 0) {
  ProcessRawData p;
  p.pid = pid;
  p.SetName(name);
  p.userTime = userTime;
  p.residentMem = rss;
  p.startMicros = start;
  return p;
}

std::vector<std::string> sortedTracked(const ProcessTracker& t) {
  auto names = t.Tracker().GetTrackedPrograms();
  std::sort(names.begin(), names.end());
  return names;
}

class TrackerTest : public ::testing::Test {
 protected:
  ProcessTracker make(int maxProcesses = 100, bool disable = false,
                      std::vector<std::string> siblings = kSiblings) {
    return ProcessTracker(table_, TrackerOptions{42, std::move(siblings), maxProcesses, disable});
  }
  FixtureProcessTable table_{4096};
};

TEST_F(TrackerTest, UserTimeRateAppearsFromTheSecondPass) {
  ProcessTracker t = make();
  std::vector<ProcessRawData> first = {raw(10, "sshd", 1'000'000)};
  std::vector<ProcessRawData> second = {raw(10, "sshd", 1'500'000)};
  telemetry::Sample s0 = t.ProcessTick(first, 1000);
  EXPECT_EQ(s0.Host, 42u);
  EXPECT_EQ(s0.Timestamp, 1000u);
  // Nothing ranks on a zero rate or zero sizes in the first pass, so nothing is tracked.
  EXPECT_FALSE(s0.Has("os.ps.sshd.user_us"));
  EXPECT_EQ(s0.Get("os.totals.ps.user_us").Value, 0);
  EXPECT_EQ(s0.Get("os.totals.ps.count").Value, 1);

  telemetry::Sample s1 = t.ProcessTick(second, 1001);
  EXPECT_EQ(s1.Get("os.ps.sshd.user_us").Value, 500'000);
  EXPECT_EQ(s1.Get("os.ps.sshd.user_us").Type, 'g');
  EXPECT_EQ(s1.Get("os.ps.sshd.count").Value, 1);
  EXPECT_EQ(s1.Get("os.totals.ps.user_us").Value, 500'000);
  EXPECT_EQ(s1.Get(std::string(kTrackedCountMetric)).Value, 1);
}

TEST_F(TrackerTest, SuspectReadingsGiveRateZero) {
  struct Case {
    const char* name;
    ProcessRawData before;
    ProcessRawData after;
    ts::Ts dt;
  };
  const Case cases[] = {
      {"time goes backwards (pid reused, same name)", raw(7, "job", 9'000'000),
       raw(7, "job", 2'000'000), 1},
      {"pid reused by a later start, counter higher", raw(7, "job", 1'000'000, 0, 100),
       raw(7, "job", 5'000'000, 0, 200), 1},
      {"clock did not advance", raw(7, "job", 1'000'000), raw(7, "job", 3'000'000), 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ProcessTracker t = make(100, false, {"job"});
    std::vector<ProcessRawData> a = {c.before};
    std::vector<ProcessRawData> b = {c.after};
    t.ProcessTick(a, 500);
    telemetry::Sample s = t.ProcessTick(b, 500 + c.dt);
    EXPECT_EQ(s.Get("os.ps.job.user_us").Value, 0);
    EXPECT_EQ(s.Get("os.totals.ps.user_us").Value, 0);
    // And the pass after that is a normal difference again.
    ProcessRawData later = c.after;
    later.userTime += 250'000;
    std::vector<ProcessRawData> c3 = {later};
    EXPECT_EQ(t.ProcessTick(c3, 502 + c.dt).Get("os.ps.job.user_us").Value, 125'000);
  }
}

TEST_F(TrackerTest, VanishedProcessesArePurgedAndComeBackFresh) {
  ProcessTracker t = make(100, false, {"job"});
  std::vector<ProcessRawData> both = {raw(1, "job", 100), raw(2, "job", 100)};
  std::vector<ProcessRawData> one = {raw(1, "job", 200)};
  std::vector<ProcessRawData> none = {raw(3, "other", 1)};
  t.ProcessTick(both, 10);
  telemetry::Sample s = t.ProcessTick(one, 11);
  EXPECT_EQ(s.Get("os.ps.job.count").Value, 1);
  EXPECT_EQ(s.Get("os.totals.ps.count").Value, 1);
  EXPECT_EQ(t.Data().NumProcesses(), 1u);

  s = t.ProcessTick(none, 12);
  EXPECT_FALSE(s.Has("os.ps.job.count")) << "an ended program leaves the tracked set";
  EXPECT_EQ(t.Data().GetProgram("job"), nullptr);
  EXPECT_EQ(s.Get(std::string(kTrackedCountMetric)).Value, 0);

  // Back with a much larger counter: a new process, so no rate across the gap.
  std::vector<ProcessRawData> back = {raw(1, "job", 90'000'000)};
  s = t.ProcessTick(back, 13);
  EXPECT_EQ(s.Get("os.ps.job.user_us").Value, 0);
  EXPECT_EQ(s.Get("os.ps.job.count").Value, 1);
}

TEST_F(TrackerTest, PurgeReportsEndedProgramsAndAdvancesThePass) {
  PsData d = NewPsData();
  d.AddVal("a", 1, 0, 0, 0, 0, IOCounters{}, 1);
  d.AddVal("b", 2, 0, 0, 0, 0, IOCounters{}, 1);
  EXPECT_TRUE(d.Purge().empty());
  EXPECT_EQ(d.Pass(), 1u);
  d.AddVal("a", 1, 0, 0, 0, 0, IOCounters{}, 2);
  auto ended = d.Purge();
  ASSERT_EQ(ended.size(), 1u);
  EXPECT_EQ(ended[0], "b");
  EXPECT_EQ(d.NumProcesses(), 1u);
  EXPECT_EQ(d.Pass(), 2u);
}

// A process can name itself anything (prctl(PR_SET_NAME), argv[0]); its name must not be
// able to forge log lines or drive the operator's terminal.
TEST_F(TrackerTest, HostileProcessNamesAreQuotedInEveryDebugLine) {
  hux::testing::LogCapture capture;
  const log::LogLevel before = log::CurrentLevel();
  log::SetLevel(log::LogLevel::kDebug);
  const std::string evil = "x\n2026/01/01 [FATAL] forged\x1b[2J";
  PsData d = NewPsData();
  d.AddVal(evil, 9, 0, 0, 0, 0, IOCounters{}, 1);
  d.Purge();
  d.Purge();  // gone: "Process exited" and "Program is no longer running"
  log::SetLevel(before);

  const std::string text = capture.Text();
  EXPECT_EQ(text.find('\x1b'), std::string::npos) << text;
  EXPECT_EQ(text.find("\n2026"), std::string::npos) << text;
  const std::string quoted = "\"x\\n2026/01/01 [FATAL] forged\\x1b[2J\"";
  for (const char* line : {"New program: ", "Process exited: ", "Program is no longer running: "}) {
    SCOPED_TRACE(line);
    EXPECT_NE(text.find(line + quoted), std::string::npos) << text;
  }
}

TEST_F(TrackerTest, IoRatesAndTotals) {
  PsData d = NewPsData();
  IOCounters io0;
  io0.bytesRead = 1000;
  io0.bytesWritten = 0;
  IOCounters io1;
  io1.bytesRead = 5000;
  io1.bytesWritten = 2048;
  d.AddVal("db", 5, 0, 0, 4096, 1024, io0, 100);
  d.Purge();
  d.ResetCatchall();
  d.AddVal("db", 5, 0, 0, 8192, 2048, io1, 102);
  d.AddVal("db", 6, 0, 0, 100, 10, io0, 102);
  const programSums& tot = d.GetCatchall();
  EXPECT_EQ(tot.bytesRead, 2000);
  EXPECT_EQ(tot.bytesWritten, 1024);
  EXPECT_EQ(tot.virtualMem, 8192 + 100);
  EXPECT_EQ(tot.residentMem, 2048 + 10);
  const programData* db = d.GetProgram("db");
  ASSERT_NE(db, nullptr);
  EXPECT_EQ(db->BytesRead(), 2000);
  EXPECT_EQ(db->BytesWritten(), 1024);
  EXPECT_EQ(db->VirtualMem(), 8292);
}

TEST_F(TrackerTest, EvictsTheLeastRecentlyConfirmed) {
  PsData d = NewPsData();
  for (const char* n : {"A", "B", "C"}) {
    d.AddVal(n, 1, 0, 0, 0, 0, IOCounters{}, 1);
  }
  processStatusTracker tr = newProcessStatusTracker(2);
  tr.AddTrackedProgram(*d.GetProgram("A"));
  tr.AddTrackedProgram(*d.GetProgram("B"));
  tr.AddTrackedProgram(*d.GetProgram("A"));  // confirms A: B is now the oldest
  tr.AddTrackedProgram(*d.GetProgram("C"));
  EXPECT_EQ(tr.GetNumTracked(), 2u);
  EXPECT_EQ(std::vector<std::string>(tr.UsageList().begin(), tr.UsageList().end()),
            (std::vector<std::string>{"A", "C"}));
  tr.RemoveTrackedProgram("A");
  tr.RemoveTrackedProgram("nope");
  EXPECT_EQ(tr.GetTrackedPrograms(), std::vector<std::string>{"C"});

  processStatusTracker none = newProcessStatusTracker(0);
  none.AddTrackedProgram(*d.GetProgram("A"));
  EXPECT_EQ(none.GetNumTracked(), 0u);
}

TEST_F(TrackerTest, OnlyTheTopTenOfAMeasureAreTracked) {
  ProcessTracker t = make(100, false, {});
  std::vector<ProcessRawData> a, b;
  for (int i = 0; i < 11; ++i) {
    std::string name = std::string("p").append(std::to_string(i));
    a.push_back(raw(100 + i, name, 1'000'000));
    b.push_back(raw(100 + i, name, 1'000'000 + 1000 * (i + 1)));  // rates 1000..11000
  }
  t.ProcessTick(a, 1);
  telemetry::Sample s = t.ProcessTick(b, 2);
  EXPECT_EQ(t.Tracker().GetNumTracked(), 10u);
  EXPECT_FALSE(s.Has("os.ps.p0.count")) << "the slowest of eleven";
  for (int i = 1; i < 11; ++i) {
    EXPECT_TRUE(s.Has("os.ps.p" + std::to_string(i) + ".user_us")) << i;
  }
}

TEST_F(TrackerTest, GetTopOrdersDescendingAndCuts) {
  PsData d = NewPsData();
  const std::uint64_t rss[] = {5, 50, 20, 0, 20, 7};
  for (std::uint32_t i = 0; i < 6; ++i) {
    d.AddVal(std::string("p").append(std::to_string(i)), i + 1, 0, 0, 0, rss[i], IOCounters{}, 1);
  }
  auto top = d.GetTop(4, Ordering::CompResidentMem);
  ASSERT_EQ(top.size(), 4u);
  EXPECT_EQ(top[0]->Name, "p1");
  EXPECT_EQ(top[1]->ResidentMem(), 20);
  EXPECT_EQ(top[2]->ResidentMem(), 20);
  EXPECT_EQ(top[3]->Name, "p5");
  EXPECT_TRUE(Compare(*top[3], *top[2], Ordering::CompResidentMem));
  EXPECT_EQ(d.GetTop(100, Ordering::CompResidentMem).size(), 6u);
  EXPECT_TRUE(d.GetTop(0, Ordering::CompUticks).empty());
}

TEST_F(TrackerTest, SiblingsAreTrackedWhenRunningEvenIdle) {
  ProcessTracker t = make();
  std::vector<ProcessRawData> p = {raw(1, "hux-aggregator", 0), raw(2, "busy", 0, 4096)};
  telemetry::Sample s = t.ProcessTick(p, 1);
  EXPECT_EQ(sortedTracked(t), (std::vector<std::string>{"busy", "hux-aggregator"}));
  EXPECT_EQ(s.Get("os.ps.hux_aggregator.count").Value, 1);
  EXPECT_EQ(s.Get("os.ps.hux_aggregator.user_us").Value, 0);
  EXPECT_FALSE(s.Has("os.ps.hux_supervisor.count")) << "not running";
  EXPECT_EQ(s.Get("os.ps.busy.bytes_resident_mem").Value, 4096);
}

TEST_F(TrackerTest, DisabledSystemMetricsTrackOnlySiblings) {
  ProcessTracker t = make(100, true);
  std::vector<ProcessRawData> a = {raw(1, "hux-os-metrics", 10, 100), raw(2, "hog", 10, 1 << 30)};
  std::vector<ProcessRawData> b = {raw(1, "hux-os-metrics", 20, 100),
                                   raw(2, "hog", 9'000'000, 1 << 30)};
  t.ProcessTick(a, 1);
  telemetry::Sample s = t.ProcessTick(b, 2);
  EXPECT_EQ(sortedTracked(t), std::vector<std::string>{"hux-os-metrics"});
  EXPECT_EQ(s.Get("os.ps.hux_os_metrics.user_us").Value, 10);
  EXPECT_FALSE(s.Has("os.ps.hog.count"));
  EXPECT_EQ(s.Get("os.totals.ps.count").Value, 2);
  EXPECT_EQ(s.Get("os.totals.ps.user_us").Value, 10 + 8'999'990);
  // The sizes of this pass only, not added onto the first pass's.
  EXPECT_EQ(s.Get("os.totals.ps.bytes_resident_mem").Value, 100 + (1 << 30));
  EXPECT_EQ(s.Get(std::string(kTrackedCountMetric)).Value, 1);
}

TEST_F(TrackerTest, SampleCarriesExactlyTheDocumentedMetrics) {
  ProcessTracker t = make(100, false, {"hux-os-metrics"});
  std::vector<ProcessRawData> p = {raw(1, "hux-os-metrics", 0)};
  telemetry::Sample s = t.ProcessTick(p, 1);
  std::vector<std::string> names;
  for (const auto& [name, spec] : s.Points) {
    names.push_back(name);
    EXPECT_EQ(spec.Type, 'g') << name;
  }
  std::sort(names.begin(), names.end());
  const std::vector<std::string> want = {
      "agents.hux_os_metrics.processes.tracked.count",
      "os.ps.hux_os_metrics.bytes_read",
      "os.ps.hux_os_metrics.bytes_resident_mem",
      "os.ps.hux_os_metrics.bytes_virtual_mem",
      "os.ps.hux_os_metrics.bytes_written",
      "os.ps.hux_os_metrics.count",
      "os.ps.hux_os_metrics.sys_us",
      "os.ps.hux_os_metrics.user_us",
      "os.totals.ps.bytes_read",
      "os.totals.ps.bytes_resident_mem",
      "os.totals.ps.bytes_virtual_mem",
      "os.totals.ps.bytes_written",
      "os.totals.ps.count",
      "os.totals.ps.sys_us",
      "os.totals.ps.user_us",
  };
  EXPECT_EQ(names, want);
}

TEST_F(TrackerTest, TrackedSetStaysWithinMaxUnderChurn) {
  ProcessTracker t = make(5, false, {});
  for (std::uint32_t pass = 0; pass < 50; ++pass) {
    std::vector<ProcessRawData> p;
    for (std::uint32_t i = 0; i < 30; ++i) {
      // A fresh set of names every pass, all with memory so all rank.
      p.push_back(raw(i + 1, std::string("n").append(std::to_string(pass * 30 + i)), 0, 4096 * (i + 1)));
    }
    telemetry::Sample s = t.ProcessTick(p, pass + 1);
    EXPECT_LE(t.Tracker().GetNumTracked(), 5u);
    EXPECT_EQ(t.Tracker().UsageList().size(), t.Tracker().GetNumTracked());
    EXPECT_EQ(t.Data().Programs().size(), 30u) << "ended programs are forgotten";
  }
}

// --- reading the table ---

TEST_F(TrackerTest, ReadsRecordsThroughTheTable) {
  table_.Push(Snapshot()
                  .Add(Proc(0, "kernel").Runtime(5))  // pid 0: skipped
                  .Add(Proc(12, "").Runtime(5))       // no name: skipped
                  .Add(Proc(34, "nginx")
                           .Runtime(2'000'000)
                           .Stime(1'500'000)
                           .Rss(10)
                           .Size(1 << 20)
                           .Inblock(3)
                           .Oublock(4)
                           .Start(1'700'000'000)));
  std::vector<ProcessRawData> buf;
  buf.reserve(16);
  ProcReadResult r = getProcStats(table_, buf, 16);
  ASSERT_TRUE(r.ok);
  EXPECT_EQ(r.offered, 3u);
  ASSERT_EQ(buf.size(), 1u);
  const ProcessRawData& p = buf[0];
  EXPECT_EQ(p.pid, 34u);
  EXPECT_EQ(p.Name(), "nginx");
  EXPECT_EQ(p.userTime, 2'000'000u);
  EXPECT_EQ(p.systemTime, 1'500'000u);
  EXPECT_EQ(p.residentMem, 10u * 4096);
  EXPECT_EQ(p.virtualMem, 1u << 20);
  EXPECT_EQ(p.bytesRead, 3u * 512);
  EXPECT_EQ(p.bytesWritten, 4u * 512);
  EXPECT_EQ(p.startMicros, 1'700'000'000ull * 1'000'000);
  EXPECT_EQ(table_.OpenCalls(), 1);
  EXPECT_EQ(table_.CloseCalls(), 1);
}

TEST_F(TrackerTest, BadTablesFailTheTickWithoutThrowing) {
  struct Case {
    const char* name;
    bool openFails;
    Snapshot snap;
    const char* want;
  };
  std::vector<Case> cases;
  cases.push_back({"open fails", true, Snapshot(), "cgo returned no processes err=0"});
  cases.push_back({"empty table", false, Snapshot(), "cgo returned no processes err=0"});
  cases.push_back({"foreign layout", false, Snapshot().Add(Proc(5, "x").StructSize(1096)),
                   "cgo returned no processes err=-1096"});
  cases.push_back({"zero structsize", false, Snapshot().Add(Proc(5, "x").StructSize(0)),
                   "cgo returned no processes err=-1"});
  cases.push_back({"only unusable records", false,
                   Snapshot().Add(Proc(0, "idle")).Add(Proc(-3, "neg")).Add(Proc(9, "")),
                   "cgo returned no processes err=0"});
  cases.push_back({"count larger than the bytes", false,
                   Snapshot().Add(Proc(5, "x")).TruncateTo(100),
                   "cgo returned no processes err=0"});
  for (Case& c : cases) {
    SCOPED_TRACE(c.name);
    FixtureProcessTable table;
    table.SetOpenFails(c.openFails);
    table.Push(c.snap);
    ProcessTracker t(table, TrackerOptions{1, {}, 100, false});
    runtime::Result<telemetry::Sample> r = t.Tick(1);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), c.want);
    EXPECT_FALSE(table.IsOpen());
  }
}

TEST_F(TrackerTest, TruncatedAnswerKeepsTheWholeRecords) {
  Snapshot s;
  s.Add(Proc(5, "a").Rss(1)).Add(Proc(6, "b").Rss(2)).Add(Proc(7, "c").Rss(3));
  s.TruncateTo(2 * sys::layouts::kKinfoProcSize + 10);
  table_.Push(s);
  ProcessTracker t = make();
  auto r = t.Tick(1);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Get("os.totals.ps.count").Value, 2);
}

TEST_F(TrackerTest, UnterminatedNameIsCut) {
  table_.Push(Snapshot().Add(Proc(5, "x").UnterminatedComm().Rss(1)));
  ProcessTracker t = make();
  auto r = t.Tick(1);
  ASSERT_TRUE(r.Ok());
  EXPECT_TRUE(r->Has("os.ps." + std::string(19, 'x') + ".count"));
}

TEST_F(TrackerTest, ReadBufferGrowsAfterAFullReading) {
  Snapshot big;
  for (int i = 0; i < 1500; ++i) {
    big.Add(Proc(100 + i, std::string("w").append(std::to_string(i % 40))).Rss(1));
  }
  table_.Push(big);
  ProcessTracker t = make();
  EXPECT_EQ(t.ReadBufferCapacity(), 1024u);
  auto r = t.Tick(1);
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Get("os.totals.ps.count").Value, 1024);
  EXPECT_EQ(t.ReadBufferCapacity(), 2048u);
  r = t.Tick(2);  // the same table again
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->Get("os.totals.ps.count").Value, 1500);
  EXPECT_EQ(t.ReadBufferCapacity(), 2048u);
}

TEST_F(TrackerTest, ReadBufferStopsGrowingAtItsCap) {
  table_.Push(sys::fixture::SyntheticSnapshot(70000, 500, 1));
  ProcessTracker t = make();
  std::size_t last = 0;
  for (ts::Ts tick = 1; tick < 12; ++tick) {
    ASSERT_TRUE(t.Tick(tick).Ok());
    last = t.ReadBufferCapacity();
  }
  EXPECT_EQ(last, kMaxReadBuffer);
  EXPECT_EQ(t.Data().NumProcesses(), kMaxReadBuffer);
}

TEST_F(TrackerTest, RatesFromSyntheticSequence) {
  ProcessTracker t = make(100, false, {});
  for (std::uint32_t tick = 0; tick < 3; ++tick) {
    table_.Push(sys::fixture::SyntheticSnapshot(200, 20, tick));
  }
  ASSERT_TRUE(t.Tick(100).Ok());
  auto r = t.Tick(101);
  ASSERT_TRUE(r.Ok());
  // Per tick each process i gains 1000*(i%97+1) us of run time.
  double want = 0;
  for (int i = 0; i < 200; ++i) {
    want += 1000.0 * (i % 97 + 1);
  }
  EXPECT_EQ(r->Get("os.totals.ps.user_us").Value, want);
  EXPECT_EQ(r->Get("os.totals.ps.sys_us").Value, want / 2);
  // prog0..prog19 are each in some top ten, but not all in one.
  EXPECT_GT(t.Tracker().GetNumTracked(), 10u);
  EXPECT_LE(t.Tracker().GetNumTracked(), 20u);
}

}  // namespace
}  // namespace hux::ps
