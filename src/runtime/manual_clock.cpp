#include "runtime/manual_clock.h"

#include <algorithm>

namespace hux::runtime {

ManualClock::ManualClock(WallTime start)
    : wall_(start), mono_(MonoTime(std::chrono::hours(1000))) {}

WallTime ManualClock::Now() {
  std::lock_guard<std::mutex> lock(mu_);
  return wall_;
}

MonoTime ManualClock::Monotonic() {
  std::lock_guard<std::mutex> lock(mu_);
  return mono_;
}

bool ManualClock::WaitUntil(Waiter& waiter, MonoTime deadline) {
  {
    std::lock_guard<std::mutex> lock(mu_);
    if (deadline <= mono_) {
      std::lock_guard<std::mutex> wl(waiter.mu_);
      return waiter.notified_;
    }
    std::lock_guard<std::mutex> wl(waiter.mu_);
    waiter.expired_ = false;
    waiting_.push_back({&waiter, deadline});
    blockedCv_.notify_all();
  }
  bool notified;
  {
    std::unique_lock<std::mutex> wl(waiter.mu_);
    waiter.cv_.wait(wl, [&] { return waiter.notified_ || waiter.expired_; });
    notified = waiter.notified_;
  }
  std::lock_guard<std::mutex> lock(mu_);
  auto it = std::find_if(waiting_.begin(), waiting_.end(),
                         [&](const Entry& e) { return e.waiter == &waiter; });
  if (it != waiting_.end()) {
    waiting_.erase(it);
  }
  return notified;
}

void ManualClock::Advance(Duration d) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ += std::chrono::duration_cast<WallTime::duration>(d);
  mono_ += d;
  for (auto& e : waiting_) {
    if (e.deadline <= mono_) {
      std::lock_guard<std::mutex> wl(e.waiter->mu_);
      e.waiter->expired_ = true;
      e.waiter->cv_.notify_all();
    }
  }
}

void ManualClock::SetWall(WallTime t) {
  std::lock_guard<std::mutex> lock(mu_);
  wall_ = t;
}

int ManualClock::BlockedCount() {
  std::lock_guard<std::mutex> lock(mu_);
  int n = 0;
  for (auto& e : waiting_) {
    if (e.deadline > mono_) {
      ++n;
    }
  }
  return n;
}

bool ManualClock::WaitForBlocked(int n, std::chrono::milliseconds limit) {
  std::unique_lock<std::mutex> lock(mu_);
  auto countBlocked = [&] {
    return std::count_if(waiting_.begin(), waiting_.end(),
                         [&](const Entry& e) { return e.deadline > mono_; }) >= n;
  };
  // Real time on purpose: this bounds how long a test waits for other threads.
  return blockedCv_.wait_for(lock, limit, countBlocked);  // seam-ok: test-side real wait
}

void ManualClock::AdvanceAndSettle(Duration d, int n, Duration step) {
  while (d > Duration::zero()) {
    Duration s = std::min(d, step);
    Advance(s);
    d -= s;
    WaitForBlocked(n);
  }
}

}  // namespace hux::runtime
