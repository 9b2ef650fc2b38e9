#include "runtime/select.h"

#include "runtime/wait_hooks.h"

namespace hux::runtime {

namespace {
std::minstd_rand& rng() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return r;
}
}  // namespace

Select::~Select() {
  for (std::size_t i = 0; i < count_; ++i) {
    Case* c = at(i);
    if (isInline(c)) {
      c->~Case();
    } else {
      delete c;
    }
  }
}

int Select::tryAll() {
  const size_t n = count_;
  if (n == 0) {
    return -1;
  }
  // Start at a random case so that, among ready cases, each is equally likely to win.
  const size_t start = rng()() % n;
  for (size_t k = 0; k < n; ++k) {
    size_t i = (start + k) % n;
    Case* c = at(i);
    if (c->source != nullptr && c->tryFire()) {
      return static_cast<int>(i);
    }
  }
  return -1;
}

void Select::registerAll(Waiter* w) {
  for (std::size_t i = 0; i < count_; ++i) {
    Case* c = at(i);
    if (c->source != nullptr) {
      c->source->addWaiter(w, c->receiving);
    }
  }
}

void Select::unregisterAll(Waiter* w) {
  for (std::size_t i = 0; i < count_; ++i) {
    Case* c = at(i);
    if (c->source != nullptr) {
      c->source->removeWaiter(w, c->receiving);
    }
  }
}

// Never inlined: the block profile's stacks end in this frame.
__attribute__((noinline)) int Select::Wait() {
  if (defaultIndex_ >= 0) {
    int i = tryAll();
    if (i < 0) {
      i = defaultIndex_;
    }
    at(static_cast<size_t>(i))->run();
    return i;
  }
  Waiter w;
  registerAll(&w);
  int fired = -1;
  // Set once the select has found nothing ready, when the block profile listens.
  WaitHook blockHook = nullptr;
  MonoTime blockedSince;
  for (;;) {
    w.Reset();
    fired = tryAll();
    if (fired >= 0) {
      break;
    }
    if (blockHook == nullptr) {
      blockHook = BlockHook.load(std::memory_order_relaxed);
      if (blockHook != nullptr) {
        blockedSince = SystemClock().Monotonic();
      }
    }
    if (deadlineIndex_ >= 0) {
      if (!clock_->WaitUntil(w, deadline_)) {
        // The deadline came; a case that became ready at the same moment still wins.
        fired = tryAll();
        if (fired < 0) {
          fired = deadlineIndex_;
        }
        break;
      }
    } else {
      SystemClock().WaitUntil(w, kNoDeadline);
    }
  }
  unregisterAll(&w);
  if (blockHook != nullptr) {
    blockHook(SystemClock().Monotonic() - blockedSince);
  }
  at(static_cast<size_t>(fired))->run();
  return fired;
}

}  // namespace hux::runtime
