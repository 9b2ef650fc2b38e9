#include "afd/events/disk_full_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "event_helpers.h"
#include "runtime/manual_clock.h"

namespace hux::afd::events {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

using helpers::counter;
using helpers::Disk;
using helpers::drain;

struct FullFixture {
  runtime::ManualClock clock{runtime::WallTime(std::chrono::seconds(1'800'000'000))};
  runtime::Channel<api::Event> events{100};
  EventOptions opts;
  diskFullDetector d{clock, events, opts, counter()};
  void feed(std::uint32_t ts, double percentFree, const std::string& dev = "ada0") {
    Sample s = telemetry::NewSample(5, ts);
    s.Add("os.disk." + dev + ".percent_free", percentFree, 'g');
    d.detect(s);
  }
};

TEST(DiskFullDetectorTest, CriticalEventAndHourlyReissue) {
  FullFixture f;
  f.opts.hostId = 5;
  diskFullDetector d(f.clock, f.events, f.opts, counter());
  auto feed = [&](std::uint32_t ts, double v) {
    Sample s = telemetry::NewSample(5, ts);
    s.Add("os.disk.ada0.percent_free", v, 'g');
    d.detect(s);
  };
  const std::uint32_t t0 = 1'000'000;
  feed(t0, 4.0);
  auto got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, t0);
  EXPECT_EQ(got[0].UUID, "u1");
  EXPECT_EQ(got[0].Host, 5u);
  EXPECT_EQ(got[0].Type, "Disk Device Full");
  EXPECT_EQ(got[0].Metric, "os.disk.ada0.percent_free");
  EXPECT_EQ(got[0].Level, "crit");
  EXPECT_EQ(got[0].Message, "4.0 percent space remaining");
  EXPECT_TRUE(got[0].Category.empty());
  for (std::uint32_t t = t0 + 1; t < t0 + 3600; ++t) {
    feed(t, 4.0);
  }
  EXPECT_TRUE(drain(f.events).empty());
  feed(t0 + 3600, 4.0);
  got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, t0 + 3600);
}

TEST(DiskFullDetectorTest, BandsAndEpisodes) {
  struct Step {
    std::uint32_t dt;  // seconds after start
    double value;
    const char* want;  // "" none, "crit" or "warn"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"warning then critical in one episode",
       {{0, 7.0, "warn"}, {10, 7.0, ""}, {20, 4.0, "crit"}, {30, 7.0, ""}}},
      {"recovery within the delay keeps the episode",
       {{0, 4.0, "crit"}, {600, 50, ""}, {1200, 4.0, ""}}},
      {"recovery after the delay forgets it",
       {{0, 4.0, "crit"}, {3599, 50, ""}, {3601, 50, ""}, {3602, 4.0, "crit"}}},
      {"NaN counts as recovered", {{0, 4.0, "crit"}, {4000, NAN, ""}, {4001, 4.0, "crit"}}},
      {"threshold values are not below", {{0, 5.0, "warn"}, {1, 10.0, ""}}},
      {"time going back does not re-issue", {{100, 4.0, "crit"}, {0, 4.0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullFixture f;
    for (const auto& st : c.steps) {
      SCOPED_TRACE(st.dt);
      f.feed(2'000'000 + st.dt, st.value);
      auto got = drain(f.events);
      if (std::string(st.want).empty()) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Level, st.want);
        EXPECT_EQ(got[0].Type,
                  std::string(st.want) == "crit" ? "Disk Device Full" : "Disk Device Almost Full");
      }
    }
  }
}

TEST(DiskFullDetectorTest, ZeroTimestampUsesTheClock) {
  FullFixture f;
  f.feed(0, 4.0);
  auto got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, 1'800'000'000u);
  f.clock.Advance(3599s);
  f.feed(0, 4.0);
  EXPECT_TRUE(drain(f.events).empty());
  f.clock.Advance(1s);
  f.feed(0, 4.0);
  EXPECT_EQ(drain(f.events).size(), 1u);
}

}  // namespace
}  // namespace hux::afd::events
