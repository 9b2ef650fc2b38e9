#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>

namespace hux::runtime {

// Two distinct time types so wall time (stamps on the wire and in logs) and monotonic
// time (intervals, deadlines, back-off) cannot be mixed by accident.
using WallTime = std::chrono::system_clock::time_point;
using MonoTime = std::chrono::steady_clock::time_point;
using Duration = std::chrono::nanoseconds;

// "Never": a deadline that does not expire.
inline constexpr MonoTime kNoDeadline = MonoTime::max();

// A one-shot wake-up flag that a blocked task waits on. Channels, latches and clocks
// notify it; the waiting side rearms it with Reset before checking its conditions again.
// Thread-safe.
class Waiter {
 public:
  void Notify() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = true;
    cv_.notify_all();
  }
  void Reset() {
    std::lock_guard<std::mutex> lock(mu_);
    notified_ = false;
  }

 private:
  friend class RealClock;
  friend class ManualClock;
  std::mutex mu_;
  std::condition_variable cv_;
  bool notified_ = false;
  bool expired_ = false;  // set by a ManualClock whose time passed the deadline
};

// The one source of time. Production: RealClock. Tests: ManualClock, advanced explicitly.
// All methods are thread-safe.
class Clock {
 public:
  virtual ~Clock() = default;
  virtual WallTime Now() = 0;
  virtual MonoTime Monotonic() = 0;
  // Blocks until `waiter` is notified (returns true) or the monotonic `deadline` has come
  // (returns false). A notification that came before the call counts.
  virtual bool WaitUntil(Waiter& waiter, MonoTime deadline) = 0;

  void SleepUntil(MonoTime deadline);
  void SleepFor(Duration d) { SleepUntil(Monotonic() + d); }
};

// The process's real clock: system_clock and steady_clock.
class RealClock final : public Clock {
 public:
  WallTime Now() override;
  MonoTime Monotonic() override;
  bool WaitUntil(Waiter& waiter, MonoTime deadline) override;
};

// A process-wide RealClock for code paths that have no clock injected (the entry only).
Clock& SystemClock();

}  // namespace hux::runtime
