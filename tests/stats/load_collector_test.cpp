#include "stats/load_collector.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_state.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_sysctl.h"

namespace hux::stats {
namespace {

using sys::fixture::Loadavg;
using sys::fixture::Truncate;
using sys::layouts::Bytes;

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

TEST(LoadCollectorTest, OneMinuteAverageOverTheScale) {
  struct Case {
    const char* name;
    std::vector<std::byte> value;
    bool ok;
    double load;
  };
  const Case cases[] = {
      {"one", Loadavg(2048, 0, 0), true, 1.0},
      {"fraction", Loadavg(3072, 99999, 99999), true, 1.5},
      {"other scale", Loadavg(500, 0, 0, 1000), true, 0.5},
      {"dropped zero", Truncate(Loadavg(2048, 0, 0), 23), true, 1.0},
      {"short", Truncate(Loadavg(2048, 0, 0), 12), false, 0},
      {"empty", {}, false, 0},
      {"zero scale", Loadavg(2048, 0, 0, 0), false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = parseLoadavgFreebsd(Bytes(c.value.data(), c.value.size()));
    ASSERT_EQ(r.Ok(), c.ok);
    if (c.ok) {
      EXPECT_DOUBLE_EQ(*r, c.load);
    }
  }
}

TEST(LoadCollectorTest, TicksQueueSamplesAndReportFailures) {
  sys::fixture::FixtureSysctl f;
  f.SetSequence("vm.loadavg", {Loadavg(2048, 0, 0), Truncate(Loadavg(1, 0, 0), 5),
                               Loadavg(1024, 0, 0)});
  std::vector<std::string> lines;
  LoadCollector c(f, 5, [&](const std::string& p, const runtime::Error& e) {
    lines.push_back(p + " " + e.Message());
  });
  SampleChannel out(10);
  testing::FakeState state;
  for (int i = 0; i < 3; ++i) {
    c.Tick(kT0 + std::chrono::seconds(i), out, state);
    f.NextSnapshot();
  }
  f.Remove("vm.loadavg");
  c.Tick(kT0 + std::chrono::seconds(10), out, state);
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK", "ERROR", "OK", "ERROR"}));
  ASSERT_EQ(out.Size(), 2u);
  auto s = testing::Take(out);
  EXPECT_EQ(s->GetNumMetrics(), 1);
  EXPECT_EQ(s->Get("os.cpu.loadavg"), (telemetry::Specimen{"os.cpu.loadavg", 1.0, 'g'}));
  EXPECT_DOUBLE_EQ(testing::Take(out)->Get("os.cpu.loadavg").Value, 0.5);
  EXPECT_EQ(lines, (std::vector<std::string>{"vm.loadavg/sysctl: short record: 4 bytes, want 24",
                                             "vm.loadavg/sysctl: no such file or directory"}));
}

}  // namespace
}  // namespace hux::stats
