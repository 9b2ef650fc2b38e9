#pragma once

// Runs a task function again each time it fails with an unwinding failure, and gives up
// only when failures keep coming faster than RateLimit per second for longer than Timeout.
//
//   robustly::Run(clock, [&] { collector.Loop(); }, {.RateLimit = 1, .Timeout = 5s});
//
// The give-up is itself a failure ("giving up after 21 errors at 10.00/sec since ..."),
// raised out of Run; escaping the task, it ends the process with status 2.

#include <chrono>
#include <functional>
#include <string>

#include "runtime/clock.h"

namespace hux::robustly {

struct RunOptions {
  // Highest tolerated failure rate, failures per second; 0 or less: 1.
  double RateLimit = 0;
  // How long the rate may stay above RateLimit before giving up, and the age of the rate
  // average; 0 or less: 1 s.
  std::chrono::nanoseconds Timeout{0};
  // Pause after each failure before the next run; 0: none.
  std::chrono::nanoseconds RetryDelay{0};
  // Report each failure with its stack to Logger.
  bool PrintStack = false;
  // Receives the failure report as one operand; empty: a plain line on standard error.
  std::function<void(const std::string&)> Logger = nullptr;
};

// Runs `fn` in the calling task until it returns normally and returns the number of
// failures absorbed on the way. Time (intervals, the retry pause) comes from `clock`.
int Run(runtime::Clock& clock, const std::function<void()>& fn, const RunOptions& options = {});

}  // namespace hux::robustly
