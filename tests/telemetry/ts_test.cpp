#include "telemetry/ts.h"

#include <gtest/gtest.h>

#include "runtime/manual_clock.h"

namespace hux::ts {
namespace {

using namespace std::chrono_literals;

TEST(TsTest, Arithmetic) {
  EXPECT_EQ(Floor(125, 60), 120u);
  EXPECT_EQ(Ceil(125, 60), 180u);
  EXPECT_EQ(Ceil(120, 60), 120u);
  EXPECT_EQ(Floor(59, 60), 0u);
  EXPECT_EQ(Tomorrow(86399), 86400u);
  EXPECT_EQ(Tomorrow(86400), 172800u);
  EXPECT_EQ(Yesterday(86400), 0u);
  EXPECT_EQ(Yesterday(172799), 0u);
  EXPECT_EQ(Yesterday(172800), 86400u);
  // Wrapping modulo 2^32.
  EXPECT_EQ(Add(0xffffffffu, 2), 1u);
  EXPECT_EQ(Sub(1, 2), 0xffffffffu);
}

TEST(TsTest, ClockAndTimeConversions) {
  runtime::ManualClock clock(runtime::WallTime(1700000000s + 999ms));
  EXPECT_EQ(Now(clock), 1700000000u);
  EXPECT_EQ(FromTime(runtime::WallTime(1700000001s + 1us)), 1700000001u);
  // Seconds beyond 32 bits are truncated, as on the wire.
  EXPECT_EQ(FromTime(runtime::WallTime(std::chrono::seconds((1LL << 32) + 5))), 5u);
  EXPECT_EQ(Time(1700000000), runtime::WallTime(1700000000s));
}

TEST(TsTest, RandomlyWithinNextIsStableAndInRange) {
  // Expected values from MD5 of the 4-byte big-endian (t + salt), computed independently.
  struct Case {
    Ts t, p;
    std::uint32_t salt;
    Ts want;
  };
  const Case cases[] = {
      {1700000000, 60, 0, 1700000027},
      {1700000000, 60, 7, 1700000052},
      {120, 40, 12345, 151},
      {4294967295u, 60, 1, 43},  // t + offset wraps
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.t);
    EXPECT_EQ(RandomlyWithinNext(c.t, c.p, c.salt), c.want);
  }
  EXPECT_EQ(RandomlyWithinNext(1700000000, 60), RandomlyWithinNext(1700000000, 60, 0));
  for (Ts t = 1000; t < 1100; ++t) {
    Ts r = RandomlyWithinNext(t, 7, 3);
    EXPECT_GE(r, t);
    EXPECT_LT(r, t + 7);
    EXPECT_EQ(r, RandomlyWithinNext(t, 7, 3));
  }
  // RandomlyWithin picks the point of the period that holds t.
  EXPECT_EQ(RandomlyWithin(1700000031, 60, 7), RandomlyWithinNext(1699999980, 60, 7));
  EXPECT_EQ(RandomlyWithin(1700000031, 60), RandomlyWithinNext(1699999980, 60));
}

}  // namespace
}  // namespace hux::ts
