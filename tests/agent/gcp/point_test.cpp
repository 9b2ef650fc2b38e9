// The per-minute arithmetic of the metrics import, on explicit times.

#include "agent/gcp/point.h"

#include <gtest/gtest.h>

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;

runtime::WallTime at(const char* rfc3339) { return ParseRfc3339(rfc3339).Value(); }

TEST(RegistryTest, MinutesOfEachKind) {
  Registry r;
  ASSERT_TRUE(r.RegisterMetric("g", "GAUGE").Ok());
  ASSERT_TRUE(r.RegisterMetric("c", "CUMULATIVE").Ok());
  ASSERT_TRUE(r.RegisterMetric("d", "DELTA").Ok());
  EXPECT_FALSE(r.RegisterMetric("x", "METRIC_KIND_UNSPECIFIED").Ok());

  // A gauge point stands for its minute: 0.42 of "10^2.%" is 42 for 12:03.
  EXPECT_TRUE(r.AddPoint("g", 100, 0.42, at("2026-12-20T12:03:27Z"), at("2026-12-20T12:03:27Z"))
                  .ValueOr(false));
  // A counter sends nothing for its first minute, then its growth per second.
  EXPECT_TRUE(r.AddPoint("c", 1, 1000, at("2026-12-20T12:00:00Z"), at("2026-12-20T12:01:00Z"))
                  .ValueOr(false));
  EXPECT_TRUE(r.AddPoint("c", 1, 1600, at("2026-12-20T12:01:00Z"), at("2026-12-20T12:02:00Z"))
                  .ValueOr(false));
  // A delta is spread over its minute: 120 s of CPU are 2000000 us per second.
  EXPECT_TRUE(r.AddPoint("d", 1000000, 120, at("2026-12-20T12:03:00Z"), at("2026-12-20T12:04:00Z"))
                  .ValueOr(false));

  EXPECT_FALSE(r.TakeMinute(at("2026-12-20T12:00:00Z")).has_value());
  EXPECT_EQ(*r.TakeMinute(at("2026-12-20T12:01:00Z")), (PendingMinute{{"c", 10}}));
  EXPECT_EQ(*r.TakeMinute(at("2026-12-20T12:03:00Z")), (PendingMinute{{"g", 42}, {"d", 2000000}}));
  EXPECT_EQ(r.PendingMinutesForTest(), 0u);
}

TEST(RegistryTest, PointsThatAreNotTaken) {
  Registry r;
  ASSERT_TRUE(r.RegisterMetric("d", "DELTA").Ok());
  const auto t0 = at("2026-12-20T12:00:00Z");
  // Two minutes long, or off the whole minute: the metric cannot be processed.
  auto longer = r.AddPoint("d", 1, 5, t0, t0 + 2min);
  ASSERT_FALSE(longer.Ok());
  EXPECT_NE(longer.Err().Message().find("misaligned (startTime="), std::string::npos);
  EXPECT_FALSE(r.AddPoint("d", 1, 5, t0 + 10s, t0 + 70s).Ok());
  // A second point for a minute already known is ignored, as is one of an unknown metric.
  EXPECT_TRUE(r.AddPoint("d", 1, 60, t0, t0 + 1min).ValueOr(false));
  EXPECT_FALSE(r.AddPoint("d", 1, 600, t0, t0 + 1min).ValueOr(true));
  EXPECT_FALSE(r.AddPoint("x", 1, 600, t0, t0 + 1min).ValueOr(true));
  EXPECT_EQ(r.StateForTest("d")->value, 60);
  // Values of 0 or below are never sent, and reset the state.
  EXPECT_TRUE(r.AddPoint("d", 1, -3, t0 + 1min, t0 + 2min).ValueOr(false));
  EXPECT_EQ(r.StateForTest("d")->value, 0);
  // Older minutes go unsent once a later one is taken.
  // (No minute, or an empty one: reading an empty optional through * is undefined, and
  // crashed with libc++.)
  EXPECT_EQ(r.TakeMinute(t0 + 5min).value_or(PendingMinute{}), PendingMinute{});
  EXPECT_EQ(r.PendingMinutesForTest(), 0u);
  EXPECT_FALSE(r.TakeMinute(t0).has_value());
}

TEST(RegistryTest, CounterRates) {
  const auto t0 = at("2026-12-20T12:00:00Z");
  struct Case {
    const char* name;
    double old, v;
    std::chrono::seconds dt;
    double want;
  };
  const Case cases[] = {
      {"grows", 1000, 1600, 60s, 10},
      {"first point", 0, 1600, 60s, 0},
      {"no time passed", 1000, 1600, 0s, 0},
      {"went down (reset)", 1600, 1000, 60s, 0},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    MetricState st{c.old, t0, MetricKind::kCumulative};
    EXPECT_EQ(Derive(MetricKind::kCumulative, st, c.v, t0 + c.dt), c.want);
    EXPECT_EQ(st.value, c.v);
    EXPECT_EQ(st.startTime, t0 + c.dt);
  }
}

}  // namespace
}  // namespace hux::gcp
