#include "common/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdio>
#include <iostream>

#include "log/log.h"
#include "runtime/failure.h"
#include "runtime/task.h"

namespace hux::common {

namespace {

constexpr std::chrono::seconds kWatchdogDelay{5};

std::atomic<runtime::Clock*>& watchdogClock() {
  static std::atomic<runtime::Clock*> clock{nullptr};
  return clock;
}

}  // namespace

void SetWatchdogClockForTest(runtime::Clock& clock) { watchdogClock().store(&clock); }

void logFatal(const std::string& text, std::source_location loc) {
  if (log::CurrentLevel() == log::LogLevel::kDisabled) {
    return;
  }
  log::Output(text::Sprintf("[%s] pid[%d] %s", "FATAL", static_cast<int>(::getpid()), text), loc);
}

void StartExitWatchdog(int status) {
  runtime::Clock* c = watchdogClock().load();
  runtime::Clock& clock = c != nullptr ? *c : runtime::SystemClock();
  runtime::Go("exit-watchdog", [status, &clock] {
    clock.SleepFor(kWatchdogDelay);
    ::_exit(status);
  });
}

void ExitProcess(int status) {
  std::cout.flush();
  std::fflush(stdout);
  ::_exit(status);
}

void CatchPanic(std::exception_ptr failure, std::source_location loc) {
  if (!failure) {
    return;
  }
  StartExitWatchdog(kPanicExitStatus);
  std::string text =
      text::Sprintln("PANIC:", runtime::FailureText(failure), runtime::FailureStack(failure));
  logFatal(text, loc);
  ExitProcess(kPanicExitStatus);
}

void RunMain(const std::function<void()>& mainRoutine, std::source_location loc) {
  try {
    mainRoutine();
  } catch (...) {
    CatchPanic(std::current_exception(), loc);
  }
}

}  // namespace hux::common
