#include "afd/events/swap_detector.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <memory>
#include <vector>

#include "event_helpers.h"
#include "runtime/manual_clock.h"

namespace hux::afd::events {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

using helpers::counter;
using helpers::drain;

struct SwapFixture {
  runtime::ManualClock clock{runtime::WallTime(std::chrono::seconds(1'800'000'000))};
  runtime::Channel<api::Event> events{100};
  std::unique_ptr<highSwapRateDetector> d = NewHighSwapRateDetector(clock, events, counter());
  double in = 0, out = 0;
  std::uint32_t ts = 1000;
  std::vector<api::Event> step(double inRate, double outRate) {
    in += inRate;
    out += outRate;
    Sample s = telemetry::NewSample(9, ts++);
    s.Add("os.mem.pages_swapped_in", in, 'd');
    s.Add("os.mem.pages_swapped_out", out, 'd');
    d->detect(s);
    return drain(events);
  }
};

TEST(SwapDetectorTest, FiresOnceAndRearmsBelowTen) {
  SwapFixture f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(f.step(0, 0).empty());
  }
  auto got = f.step(0, 150);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "High Swap Activity");
  EXPECT_EQ(got[0].Metric, "os.mem.pages_swapped_out");
  EXPECT_EQ(got[0].Level, "crit");
  EXPECT_EQ(got[0].Host, 9u);
  EXPECT_EQ(got[0].Message, "150 pages/second");
  EXPECT_EQ(got[0].Start, 1'800'000'000u);
  EXPECT_TRUE(f.d->Active());

  int rearmedAt = 0;
  for (int i = 1; i <= 60 && rearmedAt == 0; ++i) {
    EXPECT_TRUE(f.step(0, 0).empty());
    if (!f.d->Active()) {
      rearmedAt = i;
    }
  }
  EXPECT_EQ(rearmedAt, 41);
  std::size_t fired = 0;
  for (int i = 0; i < 10; ++i) {
    fired += f.step(0, 500).size();
  }
  EXPECT_EQ(fired, 1u);
}

TEST(SwapDetectorTest, EqualAveragesNameSwappedInAndNoRateNeverRearms) {
  SwapFixture f;
  f.step(0, 0);
  auto got = f.step(200, 200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Metric, "os.mem.pages_swapped_in");
  // A sample without the swap counters has no rate at all (-1): it does not re-arm.
  Sample none = telemetry::NewSample(9, f.ts++);
  f.d->detect(none);
  EXPECT_TRUE(f.d->Active());
}

TEST(SwapDetectorTest, MissingCountersAndNaN) {
  SwapFixture f;
  Sample s = telemetry::NewSample(9, 5);
  f.d->detect(s);
  Sample n = telemetry::NewSample(9, 6);
  n.Add("os.mem.pages_swapped_out", NAN, 'd');
  f.d->detect(n);
  EXPECT_TRUE(drain(f.events).empty());
}

}  // namespace
}  // namespace hux::afd::events
