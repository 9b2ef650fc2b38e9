#include "sys/explogger.h"

#include <chrono>
#include <utility>

#include "log/log.h"

namespace hux::sys {

ExpLoggerState::ExpLoggerState(std::string prefix, LogFn log, int maxExponent)
    : maxExponent_(maxExponent), log_(std::move(log)), prefix_(std::move(prefix)) {}

void ExpLoggerState::Error(runtime::WallTime now, const runtime::Error& err) {
  ++errorCount_;
  if (now > nextLogTime_) {
    if (exponent_ < maxExponent_) {
      ++exponent_;
    }
    nextLogTime_ = now + std::chrono::seconds(std::int64_t{1} << exponent_);
    if (log_) {
      log_(prefix_, err);
    }
  }
}

void ExpLoggerState::Reset() {
  exponent_ = 0;
  nextLogTime_ = runtime::WallTime{};
}

bool ExpLoggerState::VerifyNoError(runtime::WallTime now, const runtime::Status& status) {
  if (!status.Ok()) {
    Error(now, status.Err());
    return false;
  }
  if (exponent_ != 0) {
    Reset();
  }
  return true;
}

ExpLoggerState NewExpLogger(std::string prefix) {
  return ExpLoggerState(std::move(prefix), [](const std::string& p, const runtime::Error& e) {
    log::Warnln(p, e);
  });
}

ExpLoggerState NewExpLogger(std::string prefix, ExpLoggerState::LogFn log) {
  return log ? ExpLoggerState(std::move(prefix), std::move(log)) : NewExpLogger(std::move(prefix));
}

}  // namespace hux::sys
