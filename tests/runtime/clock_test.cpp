#include "runtime/clock.h"

#include <gtest/gtest.h>

#include "runtime/latch.h"

namespace hux::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, RealClockDeadline) {
  RealClock clock;
  Latch never;
  auto t0 = clock.Monotonic();
  EXPECT_FALSE(never.WaitUntil(clock, t0 + 20ms));
  EXPECT_GE(clock.Monotonic() - t0, 20ms);
}

}  // namespace
}  // namespace hux::runtime
