#include "common/exit.h"

#include <unistd.h>

#include <atomic>
#include <chrono>
#include <csignal>
#include <cstdio>
#include <cstring>
#include <iostream>

#include "log/log.h"
#include "runtime/exit_watchdog.h"
#include "runtime/failure.h"

namespace hux::common {

namespace {

// The last words of a main routine that failed when even the full line could not be
// built: fixed text and the failure's own message, written straight to standard error.
void writeBareLine(const char* what) {
  const char* parts[] = {"[FATAL] PANIC: ", what != nullptr ? what : "unknown failure", "\n"};
  for (const char* p : parts) {
    ssize_t ignored = ::write(2, p, std::strlen(p));
    (void)ignored;
  }
}

}  // namespace

void SetWatchdogDelayForTest(std::chrono::milliseconds delay) {
  runtime::SetExitWatchdogDelayForTest(delay);
}

void logFatal(const std::string& text, std::source_location loc) {
  if (log::CurrentLevel() == log::LogLevel::kDisabled) {
    return;
  }
  log::Output(text::Sprintf("[%s] pid[%d] %s", "FATAL", static_cast<int>(::getpid()), text), loc);
}

void StartExitWatchdog(int status) { runtime::StartExitWatchdog(status); }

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
  try {
    std::string text =
        text::Sprintln("PANIC:", runtime::FailureText(failure), runtime::FailureStack(failure));
    logFatal(text, loc);
  } catch (...) {
    const char* what = nullptr;
    try {
      std::rethrow_exception(failure);
    } catch (const std::exception& e) {
      what = e.what();
    } catch (...) {
    }
    writeBareLine(what);
  }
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
