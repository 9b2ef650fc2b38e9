#include "robustly/robustly.h"

#include <gtest/gtest.h>

#include <atomic>
#include <cstdlib>
#include <ctime>
#include <stdexcept>

#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::robustly {
namespace {

using namespace std::chrono_literals;

// A task that fails `step` after its previous run, `failures` times, then returns (or fails
// for ever with failures < 0).
struct FailingTask {
  runtime::ManualClock& clock;
  std::chrono::nanoseconds step;
  int failures;
  int runs = 0;
  void operator()() {
    ++runs;
    clock.Advance(step);
    if (failures < 0 || runs <= failures) {
      throw runtime::Panic("boom " + std::to_string(runs));
    }
  }
};

// Runs until Run gives up and returns the give-up text.
std::string giveUpText(runtime::ManualClock& clock, FailingTask& task, const RunOptions& opts) {
  try {
    robustly::Run(clock, std::ref(task), opts);
  } catch (const runtime::Panic& p) {
    return p.what();
  }
  return "returned";
}

TEST(RunTest, ReturnsTheFailureCountOnceTheTaskReturns) {
  runtime::ManualClock clock;
  for (int n : {0, 1, 10, 25}) {
    SCOPED_TRACE(n);
    FailingTask task{clock, 2s, n};  // one failure every 2 s stays below 1/s
    EXPECT_EQ(robustly::Run(clock, std::ref(task)), n);
    EXPECT_EQ(task.runs, n + 1);
  }
}

TEST(RunTest, GivesUpWhenTheRateStaysAboveTheLimitForTheTimeout) {
  setenv("TZ", "UTC", 1);
  tzset();
  auto opts = [](double rate, std::chrono::nanoseconds timeout) {
    RunOptions o;
    o.RateLimit = rate;
    o.Timeout = timeout;
    return o;
  };
  struct Case {
    const char* name;
    RunOptions opts;
    int wantFailures;
  } cases[] = {
      // Age 1 s: the variable average reads 0 for ten failures, is over the limit from the
      // 11th (t=1.1s), and the first failure 1 s later gives up.
      {"defaults", RunOptions(), 21},
      {"rate limit 0 is 1", opts(0, 0s), 21},
      {"explicit 1/s for 1s", opts(1, 1s), 21},
      {"agent settings", opts(1, 5s), 61},
      // Age 30: the simple average takes its first sample as it is, so the very first
      // failure is already over the limit.
      {"simple average", opts(0, 30s), 301},
      {"variable average of age 31", opts(0, 31s), 321},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    runtime::ManualClock clock;
    FailingTask task{clock, 100ms, -1};
    std::string text = giveUpText(clock, task, c.opts);
    EXPECT_EQ(task.runs, c.wantFailures);
    EXPECT_EQ(text.rfind("giving up after " + std::to_string(c.wantFailures) +
                             " errors at 10.00/sec since 2023-11-14 22:13:",
                         0),
              0u)
        << text;
  }
}

TEST(RunTest, RateAtOrBelowTheLimitNeverGivesUp) {
  runtime::ManualClock clock;
  FailingTask task{clock, 100ms, 200};
  EXPECT_EQ(robustly::Run(clock, std::ref(task), {.RateLimit = 10}), 200);
}

TEST(RunTest, FailuresAtTheSameInstantChangeNothing) {
  runtime::ManualClock clock;
  FailingTask task{clock, 0s, 500};
  EXPECT_EQ(robustly::Run(clock, std::ref(task)), 500);
}

TEST(RunTest, DroppingBelowTheLimitResetsTheOverLimitTime) {
  runtime::ManualClock clock;
  int runs = 0;
  // 15 fast failures (over the limit from the 11th), one 10 s later (the rate drops below),
  // then fast ones again: over the limit anew from run 17, so the give-up comes 1 s later,
  // at run 27, not at run 21.
  auto fn = [&] {
    ++runs;
    clock.Advance(runs == 16 ? 10s : 100ms);
    throw std::runtime_error("x");
  };
  try {
    robustly::Run(clock, fn);
    FAIL();
  } catch (const runtime::Panic& p) {
    EXPECT_EQ(std::string(p.what()).rfind("giving up after 27 errors", 0), 0u) << p.what();
  }
}

TEST(RunTest, PrintStackReportsEachFailureToTheLogger) {
  runtime::ManualClock clock;
  FailingTask task{clock, 2s, 2};
  std::vector<std::string> reports;
  EXPECT_EQ(robustly::Run(clock, std::ref(task),
                          {.PrintStack = true,
                           .Logger = [&](const std::string& r) { reports.push_back(r); }}),
            2);
  ASSERT_EQ(reports.size(), 2u);
  EXPECT_EQ(reports[0].rfind("[robustly] boom 1\n\t", 0), 0u) << reports[0];
  EXPECT_EQ(reports[1].rfind("[robustly] boom 2\n", 0), 0u);
  FailingTask quiet{clock, 2s, 2};
  reports.clear();
  robustly::Run(clock, std::ref(quiet),
                {.Logger = [&](const std::string& r) { reports.push_back(r); }});
  EXPECT_TRUE(reports.empty());
}

TEST(RunTest, RetryDelayPausesOnTheClock) {
  runtime::ManualClock clock;
  std::atomic<int> runs{0};
  int result = -1;
  runtime::Task task("robust", [&] {
    result = robustly::Run(clock,
                           [&] {
                             if (++runs <= 2) {
                               throw runtime::Panic("again");
                             }
                           },
                           {.RetryDelay = 3s});
  });
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(2999ms);
  EXPECT_EQ(runs.load(), 1);
  clock.Advance(1ms);
  ASSERT_TRUE(clock.WaitForBlocked(1));
  EXPECT_EQ(runs.load(), 2);
  clock.Advance(3s);
  task.Join();
  EXPECT_EQ(runs.load(), 3);
  EXPECT_EQ(result, 2);
}

void failForEverInATask() {
  runtime::ManualClock clock;
  FailingTask failing{clock, 100ms, -1};
  runtime::Task task("robust", [&] { robustly::Run(clock, std::ref(failing)); });
  task.Join();
  std::exit(0);
}

TEST(RunTest, GiveUpEscapingATaskEndsTheProcessWithStatusTwo) {
  EXPECT_EXIT(failForEverInATask(), ::testing::ExitedWithCode(2),
              "giving up after 21 errors at 10.00/sec since");
}

}  // namespace
}  // namespace hux::robustly
