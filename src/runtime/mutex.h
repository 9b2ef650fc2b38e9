#pragma once

#include <mutex>

#include "runtime/wait_hooks.h"

namespace hux::runtime {

// The runtime's own mutex: std::mutex with a report of contention to the mutex profile.
// An uncontended lock is one try_lock, as std::mutex::lock would be; only a lock that has
// to wait reads the profile hook (one relaxed atomic load when no profile runs).
// BasicLockable and Lockable, so std::lock_guard and std::unique_lock take it.
class Mutex {
 public:
  void lock() {
    if (!mu_.try_lock()) {
      lockSlow();
    }
  }
  bool try_lock() { return mu_.try_lock(); }
  void unlock() { mu_.unlock(); }

 private:
  void lockSlow();
  std::mutex mu_;
};

}  // namespace hux::runtime
