#include "robustly/robustly.h"

#include <unistd.h>

#include <ctime>
#include <exception>

#include "ewma/ewma.h"
#include "runtime/failure.h"
#include "text/format.h"

namespace hux::robustly {

namespace {

// The default Logger: a line with the local date and time on standard error (which the
// file log output points into the log file).
void stderrLine(runtime::Clock& clock, const std::string& text) {
  time_t t = std::chrono::system_clock::to_time_t(clock.Now());
  struct tm tm {};
  localtime_r(&t, &tm);
  char stamp[32];
  strftime(stamp, sizeof(stamp), "%Y/%m/%d %H:%M:%S ", &tm);
  std::string line = stamp + text;
  if (line.back() != '\n') {
    line.push_back('\n');
  }
  ssize_t ignored = ::write(2, line.data(), line.size());
  (void)ignored;
}

}  // namespace

int Run(runtime::Clock& clock, const std::function<void()>& fn, const RunOptions& options) {
  const double rateLimit = options.RateLimit > 0 ? options.RateLimit : 1;
  const std::chrono::nanoseconds timeout =
      options.Timeout > std::chrono::nanoseconds(0) ? options.Timeout : std::chrono::seconds(1);
  std::unique_ptr<ewma::MovingAverage> rate =
      ewma::NewMovingAverage(std::chrono::duration<double>(timeout).count());

  int failures = 0;
  runtime::MonoTime lastFailure = clock.Monotonic();
  bool belowLimit = true;
  bool withinTime = true;
  runtime::MonoTime overLimitSince{};
  runtime::WallTime overLimitSinceWall{};

  for (;;) {
    std::exception_ptr failure;
    try {
      fn();
      return failures;
    } catch (...) {
      failure = std::current_exception();
    }

    ++failures;
    runtime::MonoTime now = clock.Monotonic();
    double interval = std::chrono::duration<double>(now - lastFailure).count();
    if (interval > 0) {
      rate->Add(1 / interval);
      if (rate->Value() > rateLimit) {
        if (belowLimit) {
          overLimitSince = now;
          overLimitSinceWall = clock.Now();
        }
        withinTime = now < overLimitSince + timeout;
        belowLimit = false;
      } else {
        belowLimit = true;
      }
    }
    lastFailure = now;

    if (!belowLimit && !withinTime) {
      throw runtime::Panic(text::Sprintf("giving up after %d errors at %.2f/sec since %s", failures,
                                         rate->Value(), overLimitSinceWall));
    }
    if (options.PrintStack) {
      std::string report = text::Sprintf("[robustly] %v\n%s", runtime::FailureText(failure),
                                         runtime::FailureStack(failure));
      if (options.Logger) {
        options.Logger(report);
      } else {
        stderrLine(clock, report);
      }
    }
    if (options.RetryDelay > std::chrono::nanoseconds(0)) {
      clock.SleepFor(options.RetryDelay);
    }
  }
}

}  // namespace hux::robustly
