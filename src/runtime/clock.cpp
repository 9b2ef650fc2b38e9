#include "runtime/clock.h"

namespace hux::runtime {

void Clock::SleepUntil(MonoTime deadline) {
  Waiter w;  // nobody else knows it, so only the deadline ends the wait
  WaitUntil(w, deadline);
}

WallTime RealClock::Now() { return std::chrono::system_clock::now(); }  // seam-ok: the real clock

MonoTime RealClock::Monotonic() {
  return std::chrono::steady_clock::now();  // seam-ok: the real clock
}

bool RealClock::WaitUntil(Waiter& waiter, MonoTime deadline) {
  std::unique_lock<std::mutex> lock(waiter.mu_);
  if (deadline == kNoDeadline) {
    waiter.cv_.wait(lock, [&] { return waiter.notified_; });
    return true;
  }
  return waiter.cv_.wait_until(lock, deadline, [&] { return waiter.notified_; });
}

Clock& SystemClock() {
  static RealClock clock;
  return clock;
}

}  // namespace hux::runtime
