#include "runtime/wait_hooks.h"

#include "runtime/mutex.h"

namespace hux::runtime {

std::atomic<WaitHook> BlockHook{nullptr};
std::atomic<WaitHook> MutexHook{nullptr};

// Out of line and never inlined, so that the profile's stacks have this frame as the leaf
// below the function that took the lock.
__attribute__((noinline)) void Mutex::lockSlow() {
  WaitHook hook = MutexHook.load(std::memory_order_relaxed);
  if (hook == nullptr) {
    mu_.lock();
    return;
  }
  MonoTime start = SystemClock().Monotonic();
  mu_.lock();
  hook(SystemClock().Monotonic() - start);
}

}  // namespace hux::runtime
