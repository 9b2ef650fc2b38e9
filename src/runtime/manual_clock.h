#pragma once

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <vector>

#include "runtime/clock.h"

namespace hux::runtime {

// A clock that moves only when a test advances it. Timed waits (WaitUntil, and through it
// every select with a deadline and every sleep) expire when Advance passes their deadline.
class ManualClock final : public Clock {
 public:
  // Starts at the given wall time; monotonic time starts at an arbitrary fixed point.
  explicit ManualClock(WallTime start = WallTime(std::chrono::seconds(1'700'000'000)));

  WallTime Now() override;
  MonoTime Monotonic() override;
  bool WaitUntil(Waiter& waiter, MonoTime deadline) override;

  // Moves both times forward by `d` and wakes every waiter whose deadline has come.
  void Advance(Duration d);
  // Sets the wall time without moving monotonic time (a clock step).
  void SetWall(WallTime t);
  // Number of tasks currently blocked in a timed wait on this clock.
  int BlockedCount();
  // Waits (in real time, up to `limit`) until at least `n` tasks are blocked in a timed
  // wait, so a test can advance the clock knowing the tasks have reached their waits.
  bool WaitForBlocked(int n, std::chrono::milliseconds limit = std::chrono::seconds(10));
  // Advances in steps of `step`, after each step waiting until at least `n` tasks are
  // blocked again: like advancing time and letting the woken tasks settle.
  void AdvanceAndSettle(Duration d, int n, Duration step = std::chrono::milliseconds(100));

 private:
  struct Entry {
    Waiter* waiter;
    MonoTime deadline;
  };
  std::mutex mu_;
  std::condition_variable blockedCv_;
  WallTime wall_;
  MonoTime mono_;
  std::vector<Entry> waiting_;
};

}  // namespace hux::runtime
