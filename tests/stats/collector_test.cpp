// Every collector task runs until its tick queue closes, one sample per good tick.

#include <gtest/gtest.h>

#include <functional>
#include <thread>

#include "fake_state.h"
#include "stats/cpu_collector.h"
#include "stats/disk_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_platform.h"

namespace hux::stats {
namespace {

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

TEST(CollectorTasksTest, EachTaskEndsWhenItsTickQueueCloses) {
  sys::fixture::FixturePlatform p;
  auto& f = p.FixtureSysctlSource();
  f.Set("kern.cp_times", sys::fixture::CpTimes({{1, 2, 3, 4, 5}}));
  f.Set("vm.loadavg", sys::fixture::Loadavg(1024, 0, 0));
  f.Set("kern.devstat.all", sys::fixture::DevstatAll({sys::fixture::Disk("ada", 0)}));
  f.SetInt("hw.pagesize", 4096);
  p.FixtureInterfaceList().SetNames({"em0"});
  using Task = std::function<void(SampleChannel&, polytick::TickChannel&, checkin::State&)>;
  struct Case {
    const char* name;
    Task run;
  };
  const Case cases[] = {
      {"GetCpusStatus", [&](auto& o, auto& t, auto& s) { GetCpusStatus(p.Sysctl(), o, 1, t, s); }},
      {"GetLoadavg", [&](auto& o, auto& t, auto& s) { GetLoadavg(p.Sysctl(), o, 1, t, s); }},
      {"GetMemStatus", [&](auto& o, auto& t, auto& s) { GetMemStatus(p.Sysctl(), o, 1, t, s); }},
      {"GetDisksStatus",
       [&](auto& o, auto& t, auto& s) { GetDisksStatus(p.Sysctl(), o, 1, t, s); }},
      {"GetNetStatus",
       [&](auto& o, auto& t, auto& s) {
         GetNetStatus(p.Sysctl(), p.Interfaces(), o, 1, true, t, s);
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    SampleChannel out(4);
    polytick::TickChannel ticks(1);
    testing::FakeState state;
    std::thread task([&] { c.run(out, ticks, state); });
    ASSERT_TRUE(ticks.Send(kT0));
    auto s = out.Recv();
    ASSERT_TRUE(s.has_value());
    EXPECT_EQ(s->Timestamp, 1'700'000'000u);
    EXPECT_GT(s->GetNumMetrics(), 0);
    ticks.Close();
    task.join();
    EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));
  }
}

}  // namespace
}  // namespace hux::stats
