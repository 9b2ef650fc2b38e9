#include "runtime/manual_clock.h"

#include <gtest/gtest.h>

#include <atomic>

#include "runtime/task.h"

namespace hux::runtime {
namespace {

using namespace std::chrono_literals;

TEST(ClockTest, ManualSleepEndsOnAdvance) {
  ManualClock clock;
  auto start = clock.Now();
  std::atomic<bool> done{false};
  Task t("sleeper", [&] {
    clock.SleepFor(2s);
    done = true;
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  clock.Advance(1s);
  EXPECT_FALSE(done);
  clock.Advance(1s);
  t.Join();
  EXPECT_TRUE(done);
  EXPECT_EQ(clock.Now() - start, 2s);
}

}  // namespace
}  // namespace hux::runtime
