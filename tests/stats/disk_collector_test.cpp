#include "stats/disk_collector.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_state.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_sysctl.h"

namespace hux::stats {
namespace {

using sys::fixture::DevstatAll;
using sys::fixture::Disk;
using sys::fixture::DropTrailingZero;
using sys::fixture::Truncate;
using sys::layouts::Bytes;

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

TEST(DiskCollectorTest, NoDeviceGivesZeroTotals) {
  const auto v = DevstatAll({});
  const telemetry::Sample s = parseDisksStatusFreebsd(span(v), 4, 99);
  EXPECT_EQ(s.GetNumMetrics(), 16);
  for (const DiskMetric& m : kDiskMetrics) {
    const std::string name = "os.disk." + std::string(m.Suffix);
    ASSERT_TRUE(s.Has(name)) << name;
    EXPECT_EQ(s.Get(name).Value, 0);
    EXPECT_EQ(s.Get(name).Type, m.Suffix == "busy_from_us" ? 'g' : 'd');
  }
  // Shorter than the generation: still the totals.
  EXPECT_EQ(parseDisksStatusFreebsd(span(v).first(3), 4, 99).GetNumMetrics(), 16);
}

TEST(DiskCollectorTest, PerDeviceAndTotalPoints) {
  const auto v = DevstatAll({Disk("ada", 0)
                                 .Counts(10, 9)
                                 .Bytes(1, 100, 200, 3)
                                 .Operations(4, 5, 6, 7)
                                 .BusyTime({2, std::uint64_t{1} << 63})
                                 .BusyFrom({1, 0})
                                 .Duration(sys::layouts::kDevstatWrite, {0, std::uint64_t{1} << 62}),
                             Disk("da", 3).Bytes(0, 250, 0, 0).BusyFrom({2, 0})});
  for (const auto& value : {v, DropTrailingZero(v)}) {
    SCOPED_TRACE(value.size());
    const telemetry::Sample s = parseDisksStatusFreebsd(span(value), 4, 99);
    EXPECT_EQ(s.GetNumMetrics(), 48);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.bytes_read").Value, 100);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.bytes_nodata").Value, 1);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.bytes_written").Value, 200);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.bytes_freed").Value, 3);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.operations_free").Value, 7);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.start_count").Value, 10);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.end_count").Value, 9);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.busy_time_us").Value, 2500000);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.ada0.duration_write_us").Value, 250000);
    EXPECT_EQ(s.Get("os.disk.da3.busy_from_us").Type, 'g');
    EXPECT_DOUBLE_EQ(s.Get("os.disk.da3.bytes_read").Value, 250);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.bytes_read").Value, 350);
    EXPECT_DOUBLE_EQ(s.Get("os.disk.busy_from_us").Value, 3000000);  // summed like the rest
    EXPECT_EQ(s.Get("os.disk.bytes_read").Type, 'd');
  }
}

TEST(DiskCollectorTest, ShortRecordsAndOddNames) {
  const auto v = DevstatAll({Disk("ada", 0).BytesRead(100), Disk("Weird Name!", -1)});
  // The second record cut short: only the first one counts.
  const telemetry::Sample s = parseDisksStatusFreebsd(span(Truncate(v, 8 + 288 + 100)), 4, 99);
  EXPECT_EQ(s.GetNumMetrics(), 32);
  const telemetry::Sample odd = parseDisksStatusFreebsd(span(v), 4, 99);
  EXPECT_EQ(odd.GetNumMetrics(), 48);
  bool found = false;
  for (const auto& [name, sp] : odd.Points) {
    if (name.rfind("os.disk.weird_name", 0) == 0) {
      found = true;
    }
    EXPECT_EQ(name.find(' '), std::string::npos) << name;
  }
  EXPECT_TRUE(found);
}

TEST(DiskCollectorTest, TicksAndFailures) {
  sys::fixture::FixtureSysctl f;
  f.SetSequence("kern.devstat.all", {DevstatAll({Disk("ada", 0).BytesRead(1)}),
                                     DevstatAll({Disk("ada", 0).BytesRead(2)})});
  std::vector<std::string> lines;
  DiskCollector c(f, 4, [&](const std::string& p, const runtime::Error& e) {
    lines.push_back(p + " " + e.Message());
  });
  SampleChannel out(10);
  testing::FakeState state;
  c.Tick(kT0, out, state);
  f.NextSnapshot();
  c.Tick(kT0 + std::chrono::seconds(1), out, state);
  f.SetError("kern.devstat.all", ENOMEM, ENOMEM);
  c.Tick(kT0 + std::chrono::seconds(2), out, state);
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK", "OK", "ERROR"}));
  ASSERT_EQ(out.Size(), 2u);
  EXPECT_DOUBLE_EQ(testing::Take(out)->Get("os.disk.ada0.bytes_read").Value, 1);
  EXPECT_DOUBLE_EQ(testing::Take(out)->Get("os.disk.bytes_read").Value, 2);
  EXPECT_EQ(lines, (std::vector<std::string>{"kern.devstat.all/sysctl: cannot allocate memory"}));
}

}  // namespace
}  // namespace hux::stats
