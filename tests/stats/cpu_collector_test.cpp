#include "stats/cpu_collector.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cmath>
#include <thread>

#include "fake_state.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_sysctl.h"
#include "temp_dir.h"
#if defined(__linux__)
#include "linux_host_fixture.h"
#endif

namespace hux::stats {
namespace {

using sys::fixture::CpTimes;
using sys::fixture::DropTrailingZero;
using sys::fixture::FixtureSysctl;
using sys::layouts::Bytes;

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

TEST(CpuCollectorTest, SumsOverCpusInMicroseconds) {
  const auto v = CpTimes({{10, 0, 5, 1, 84}, {20, 1, 4, 0, 75}});
  const telemetry::Sample s = parseCpuStatusFreebsd(span(v), 7, 1234, 0, 0);
  EXPECT_EQ(s.Host, 7u);
  EXPECT_EQ(s.Timestamp, 1234u);
  EXPECT_EQ(s.GetNumMetrics(), 7);
  struct Case {
    const char* name;
    double value;
    std::uint8_t type;
  };
  const Case cases[] = {
      {"os.cpu.user_us", 300000, 'd'},  {"os.cpu.nice_us", 10000, 'd'},
      {"os.cpu.sys_us", 90000, 'd'},    {"os.cpu.intr_us", 10000, 'd'},
      {"os.cpu.idle_us", 1590000, 'd'}, {"os.cpu.total_us", 410000, 'd'},
      {"os.cpu.util_pml", 205, 'g'},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(s.Get(c.name).Value, c.value);
    EXPECT_EQ(s.Get(c.name).Type, c.type);
  }
}

TEST(CpuCollectorTest, TruncatedAndOddValues) {
  const auto full = CpTimes({{10, 0, 5, 1, 84}, {20, 1, 4, 0, 75}});
  const telemetry::Sample a = parseCpuStatusFreebsd(span(full), 1, 1, 0, 0);
  // The by-name form of this value lost the idle counter's top byte: 79 bytes.
  const auto cut = DropTrailingZero(full);
  ASSERT_EQ(cut.size(), 79u);
  const telemetry::Sample b = parseCpuStatusFreebsd(span(cut), 1, 1, 0, 0);
  EXPECT_EQ(a.Points, b.Points);
  // A short final record adds nothing; nothing at all gives zeros and 0/0.
  const telemetry::Sample c = parseCpuStatusFreebsd(span(full).first(60), 1, 1, 0, 0);
  EXPECT_DOUBLE_EQ(c.Get("os.cpu.user_us").Value, 100000);
  const telemetry::Sample d = parseCpuStatusFreebsd(Bytes(), 1, 1, 0, 0);
  EXPECT_DOUBLE_EQ(d.Get("os.cpu.total_us").Value, 0);
  EXPECT_TRUE(std::isnan(d.Get("os.cpu.util_pml").Value));
}

TEST(CpuCollectorTest, BusyShareBetweenTicks) {
  FixtureSysctl f;
  f.SetSequence("kern.cp_times", {CpTimes({{10, 0, 5, 1, 84}, {20, 1, 4, 0, 75}}),
                                  CpTimes({{11, 0, 5, 1, 93}, {20, 1, 4, 0, 75}}),
                                  CpTimes({{11, 0, 5, 1, 93}, {20, 1, 4, 0, 75}})});
  CpuCollector c(f, 9, [](const std::string&, const runtime::Error&) {});
  SampleChannel out(10);
  testing::FakeState state;
  std::vector<double> util;
  for (int i = 0; i < 3; ++i) {
    c.Tick(kT0 + std::chrono::seconds(i), out, state);
    f.NextSnapshot();
    auto s = testing::Take(out);
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, 1'700'000'000u + static_cast<unsigned>(i));
    util.push_back(s->Get("os.cpu.util_pml").Value);
  }
  EXPECT_DOUBLE_EQ(util[0], 205);
  EXPECT_DOUBLE_EQ(util[1], 100);  // busy +10000 us, idle +90000 us
  EXPECT_TRUE(std::isnan(util[2]));  // nothing advanced
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK", "OK", "OK"}));
}

// Counters that go backwards (a processor taken offline leaves the sum, or the counters
// restart) must not give a negative share or one above 1000: the reading then counts from
// the counters' origin, as the first one does.
TEST(CpuCollectorTest, CountersGoingBackStayWithinTheScale) {
  struct Case {
    const char* name;
    double prevBusyUs, prevIdleUs, want;
  };
  // One processor: busy 160000 us, idle 840000 us.
  const auto v = CpTimes({{10, 0, 5, 1, 84}});
  const Case cases[] = {
      {"busy fell, idle grew", 900000, 100000, 160},
      {"idle fell, busy grew", 100000, 900000, 160},
      {"both fell", 900000, 9000000, 160},
      {"both grew", 60000, 740000, 500},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_DOUBLE_EQ(
        parseCpuStatusFreebsd(span(v), 1, 1, c.prevBusyUs, c.prevIdleUs).Get("os.cpu.util_pml").Value,
        c.want);
  }
}

TEST(CpuCollectorTest, ReadFailureSkipsTheTickAndBacksOff) {
  FixtureSysctl f;
  f.Set("kern.cp_times", CpTimes({{10, 0, 5, 1, 84}}));
  f.SetError("kern.cp_times", ENOENT);
  std::vector<std::string> lines;
  CpuCollector c(f, 9, [&](const std::string& p, const runtime::Error& e) {
    lines.push_back(p + " " + e.Message());
  });
  SampleChannel out(10);
  testing::FakeState state;
  for (int i = 0; i < 4; ++i) {
    c.Tick(kT0 + std::chrono::seconds(i), out, state);
  }
  EXPECT_EQ(out.Size(), 0u);
  EXPECT_EQ(lines, (std::vector<std::string>{"kern.cp_times/sysctl: no such file or directory",
                                             "kern.cp_times/sysctl: no such file or directory"}));
  f.SetError("kern.cp_times", 0);
  c.Tick(kT0 + std::chrono::seconds(4), out, state);
  EXPECT_EQ(out.Size(), 1u);
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"ERROR", "ERROR", "ERROR", "ERROR", "OK"}));
  // The good read ended the back-off: the next failure is logged at once.
  f.SetError("kern.cp_times", ENOENT);
  c.Tick(kT0 + std::chrono::seconds(5), out, state);
  EXPECT_EQ(lines.size(), 3u);
}

TEST(CpuCollectorTest, TicksAreStatclockTicks) {
  // A FreeBSD host with stathz 127: a tick is 1/127 s, not 10 ms.
  FixtureSysctl f;
  ASSERT_TRUE(f.LoadDumpFile(
                   (hux::testing::SourceDir() / "tests/fixtures/sysctl/freebsd-amd64-2cpu.sysctl")
                       .string())
                  .Ok());
  EXPECT_DOUBLE_EQ(CpuMicrosPerTick(f), 1e6 / 127);
  CpuCollector c(f, 1, [](const std::string&, const runtime::Error&) {});
  SampleChannel out(10);
  testing::FakeState state;
  c.Tick(kT0, out, state);
  f.NextSnapshot();
  c.Tick(kT0 + std::chrono::seconds(1), out, state);
  testing::Take(out);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_NEAR(s->Get("os.cpu.user_us").Value, 3254 * 1e6 / 127, 1e-6);
  EXPECT_NEAR(s->Get("os.cpu.util_pml").Value, 500, 1e-9);
  FixtureSysctl noClock;
  EXPECT_DOUBLE_EQ(CpuMicrosPerTick(noClock), 10000);
}

TEST(CpuCollectorTest, TaskRunsUntilTheTickQueueCloses) {
  FixtureSysctl f;
  f.Set("kern.cp_times", CpTimes({{1, 2, 3, 4, 5}}));
  SampleChannel out(10);
  polytick::TickChannel ticks(1);
  testing::FakeState state;
  std::thread task([&] { GetCpusStatus(f, out, 3, ticks, state); });
  for (int i = 0; i < 3; ++i) {
    ASSERT_TRUE(ticks.Send(kT0 + std::chrono::seconds(i)));
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Host, 3u);
  }
  ticks.Close();
  task.join();
  EXPECT_EQ(state.Words().size(), 3u);
}

#if defined(__linux__)
// On the Linux emulation of a /proc and /sys extract: the units come out right end to end.
using testing::LinuxHostTest;

TEST_F(LinuxHostTest, CpuInMicroseconds) {
  CpuCollector c(*src, 1);
  const telemetry::Sample s = tick(c);
  // /proc/stat counts 10 ms ticks: user 22999 + 22457.
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.user_us").Value, (22999.0 + 22457.0) * 10000);
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.idle_us").Value, (174214.0 + 174879.0) * 10000);
  const double busy = 22999 + 3017 + 686 + 22457 + 3166 + 426;
  EXPECT_DOUBLE_EQ(s.Get("os.cpu.total_us").Value, busy * 10000);
  EXPECT_NEAR(s.Get("os.cpu.util_pml").Value, busy / (busy + 174214 + 174879) * 1000, 1e-9);
}
#endif

}  // namespace
}  // namespace hux::stats
