#pragma once

// Logs repeated failures of one kind with exponential back-off: the first failure after a
// success is logged at once, then each line closes the log for 2^exponent seconds, the
// exponent growing by one per line up to the maximum (10: one line per 1024 s at most).
// One state per kind of failure, used by one task only.

#include <functional>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::sys {

class ExpLoggerState {
 public:
  // Receives the prefix and the error; the default writes them with log::Warnln.
  using LogFn = std::function<void(const std::string& prefix, const runtime::Error& err)>;

  ExpLoggerState(std::string prefix, LogFn log, int maxExponent = 10);

  // Counts the failure and logs it unless the log is closed at `now`.
  void Error(runtime::WallTime now, const runtime::Error& err);
  // Back to logging the next failure at once.
  void Reset();
  // With an error: Error and false. Without: Reset (when needed) and true.
  bool VerifyNoError(runtime::WallTime now, const runtime::Status& status);
  template <class T>
  bool VerifyNoError(runtime::WallTime now, const runtime::Result<T>& r) {
    return r.Ok() ? VerifyNoError(now, runtime::Status()) : VerifyNoError(now, runtime::Status(r.Err()));
  }

  int Exponent() const { return exponent_; }
  long ErrorCount() const { return errorCount_; }
  runtime::WallTime NextLogTime() const { return nextLogTime_; }
  const std::string& Prefix() const { return prefix_; }

 private:
  int maxExponent_;
  int exponent_ = 0;
  long errorCount_ = 0;
  runtime::WallTime nextLogTime_{};
  LogFn log_;
  std::string prefix_;
};

// A state logging through log::Warnln, e.g. NewExpLogger("kern.cp_times/sysctl:").
ExpLoggerState NewExpLogger(std::string prefix);
// A state logging through `log`, or through log::Warnln when `log` is empty (a collector's
// injected logger in tests, the default in the agent).
ExpLoggerState NewExpLogger(std::string prefix, ExpLoggerState::LogFn log);

}  // namespace hux::sys
