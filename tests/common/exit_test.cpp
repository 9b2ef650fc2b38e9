#include "common/exit.h"

#include <gtest/gtest.h>

#include <stdexcept>
#include <thread>

#include "log/log.h"
#include "runtime/failure.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::common {
namespace {

using namespace std::chrono_literals;

// A log output that never returns, like a write to a stuck file system.
class StuckSink final : public log::Sink {
 public:
  void Write(std::string_view) override {
    for (;;) {
      std::this_thread::sleep_for(1h);  // seam-ok: a test double that blocks for ever
    }
  }
};

// In the forked child: the watchdog sleeps on a manual clock that a helper task advances by
// 5 s as soon as the watchdog waits, while the fatal line itself never finishes.
void stuckLogWithManualWatchdog() {
  static runtime::ManualClock clock;
  SetWatchdogClockForTest(clock);
  log::UseSink(std::make_shared<StuckSink>(), 0);
  runtime::Go("advance", [] {
    clock.WaitForBlocked(1);
    clock.Advance(5s);
  });
}

TEST(FatallnTest, LogsWithPidEvenBelowInfoAndExitsWithItsStatus) {
  for (int status : {3, 4, 7}) {
    SCOPED_TRACE(status);
    EXPECT_EXIT(
        {
          log::SetLevel(log::LogLevel::kWarn);
          Fatalln(status, "api-token", "is required", 42);
        },
        ::testing::ExitedWithCode(status),
        "^[0-9/]+ [0-9:]+ \\[FATAL\\] pid\\[[0-9]+\\] api-token is required 42\n$");
  }
}

TEST(FatallnTest, DisabledLogWritesNothingButStillExits) {
  EXPECT_EXIT(
      {
        log::SetLevel(log::LogLevel::kDisabled);
        Fatalln(7, "configuration download failed");
      },
      ::testing::ExitedWithCode(7), "^$");
}

TEST(FatallnTest, WatchdogEndsTheProcessWhenTheLineBlocks) {
  EXPECT_EXIT(
      {
        stuckLogWithManualWatchdog();
        Fatalln(4, "network set-up failed");
      },
      ::testing::ExitedWithCode(4), "");
}

TEST(CatchPanicTest, MainRoutineFailureExitsWith125AfterThePanicLine) {
  EXPECT_EXIT(RunMain([] { throw runtime::Panic("start-up broke"); }),
              ::testing::ExitedWithCode(kPanicExitStatus),
              "\\[FATAL\\] pid\\[[0-9]+\\] PANIC: start-up broke \t");
  EXPECT_EXIT(RunMain([] { throw std::runtime_error("plain exception"); }),
              ::testing::ExitedWithCode(kPanicExitStatus), "PANIC: plain exception ");
  EXPECT_EXIT(
      {
        stuckLogWithManualWatchdog();
        RunMain([] { throw runtime::Panic("x"); });
      },
      ::testing::ExitedWithCode(kPanicExitStatus), "");
}

TEST(CatchPanicTest, NothingHappensWithoutAFailure) {
  bool ran = false;
  RunMain([&] { ran = true; });
  EXPECT_TRUE(ran);
  CatchPanic(nullptr);
}

}  // namespace
}  // namespace hux::common
