#pragma once

// The fatal exits of start-up. Each starts a watchdog that ends the process with the same
// status after 5 s, so a fatal line that blocks (a stuck file system, a syslog service that
// does not read) cannot keep the process alive. The watchdog is a kernel timer, not a task:
// a failing main routine most likely ran out of something, and threads are among the first
// things to run out.
//
//   int main(int argc, char** argv) {
//     common::RunMain([&] { agent::Run(...); });   // a failure escaping Run: "PANIC:", 125
//   }
//   common::Fatalln(3, "api-token is required");   // "[FATAL] pid[N] api-token is required", 3

#include <chrono>
#include <exception>
#include <functional>
#include <source_location>
#include <string>

#include "text/format.h"

namespace hux::common {

// Exit status of a failure that escapes the main routine.
inline constexpr int kPanicExitStatus = 125;

// Writes "[FATAL] pid[N] text" through the current log writer (its date, time and source
// flags; the location shown is `loc`), unless the log level is DISABLED. Unlike the log's
// level operations the line always carries the process id.
void logFatal(const std::string& text, std::source_location loc = std::source_location::current());

// Arms the watchdog: after 5 s it ends the process with `status`. Needs no thread and no
// memory; a later call re-arms it with its own status.
void StartExitWatchdog(int status);
// Ends the process at once with `status` (no static destructors; buffered standard output
// is flushed first).
[[noreturn]] void ExitProcess(int status);

// For the main routine's failure: given the caught failure, logs
// "PANIC: <failure> <stack>" and ends the process with status 125 (within 5 s). Does
// nothing for an empty exception pointer.
void CatchPanic(std::exception_ptr failure,
                std::source_location loc = std::source_location::current());
// Runs the main routine and hands any failure escaping it to CatchPanic.
void RunMain(const std::function<void()>& mainRoutine,
             std::source_location loc = std::source_location::current());

// Logs the operands joined by blanks as a fatal line and ends the process with `status`.
template <class... A>
struct Fatalln {
  [[noreturn]] Fatalln(int status, const A&... a,
                       std::source_location loc = std::source_location::current()) {
    StartExitWatchdog(status);
    try {
      logFatal(text::Sprintln(a...), loc);
    } catch (...) {
      // Out of memory for the line: the status still tells the cause.
    }
    ExitProcess(status);
  }
};
template <class... A>
Fatalln(int, const A&...) -> Fatalln<A...>;

// Test seam: how long the watchdog waits (default 5 s).
void SetWatchdogDelayForTest(std::chrono::milliseconds delay);

}  // namespace hux::common
