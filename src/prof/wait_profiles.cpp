#include "prof/wait_profiles.h"

#include <algorithm>
#include <atomic>
#include <random>

#include "prof/stack_counts.h"
#include "runtime/frames.h"
#include "runtime/wait_hooks.h"

namespace hux::prof {

namespace {

std::atomic<std::int64_t> blockRate{0};
std::atomic<std::int64_t> mutexFraction{0};

// Function-local statics are never destroyed before a late hook call could use them.
StackCounts<2>& blockCounts() {
  static auto* c = new StackCounts<2>;
  return *c;
}
StackCounts<2>& mutexCounts() {
  static auto* c = new StackCounts<2>;
  return *c;
}

std::uint64_t random64() {
  thread_local std::minstd_rand r{std::random_device{}()};
  return (static_cast<std::uint64_t>(r()) << 31) ^ r();
}

// The stack of the waiting task, leaving out the hook: it starts in the runtime function
// that waited (Select::Wait, Mutex::lockSlow).
__attribute__((noinline)) void recordWait(StackCounts<2>& counts, std::int64_t events,
                                          std::int64_t ns) {
  std::uintptr_t pcs[runtime::kMaxFrames];
  int n = runtime::CallerFrames(pcs, runtime::kMaxFrames, 2);
  counts.Add(pcs, n, {events, ns});
}

__attribute__((noinline)) void onBlock(runtime::Duration waited) {
  std::int64_t rate = blockRate.load(std::memory_order_relaxed);
  std::int64_t ns = std::max<std::int64_t>(waited.count(), 1);
  if (rate <= 0) {
    return;
  }
  if (ns >= rate) {
    recordWait(blockCounts(), 1, ns);
  } else if (static_cast<std::int64_t>(random64() % static_cast<std::uint64_t>(rate)) < ns) {
    // Kept with a chance of ns/rate: it stands for rate/ns such waits.
    recordWait(blockCounts(), rate / ns, rate);
  }
}

__attribute__((noinline)) void onMutex(runtime::Duration waited) {
  std::int64_t fraction = mutexFraction.load(std::memory_order_relaxed);
  if (fraction <= 0 || random64() % static_cast<std::uint64_t>(fraction) != 0) {
    return;
  }
  recordWait(mutexCounts(), fraction, waited.count() * fraction);
}

std::int64_t setRate(std::atomic<std::int64_t>& rate, std::atomic<runtime::WaitHook>& hook,
                     runtime::WaitHook fn, StackCounts<2>& counts, std::int64_t value) {
  std::int64_t previous = rate.exchange(value);
  hook.store(value > 0 ? fn : nullptr);
  if (value <= 0) {
    counts.Clear();
  }
  return previous;
}

runtime::Result<std::string> write(StackCounts<2>& counts, std::int64_t period,
                                   runtime::Clock& clock) {
  ProfileBuilder b({{"contentions", "count"}, {"delay", "nanoseconds"}}, {"contentions", "count"},
                   period);
  b.SetTime(clock.Now(), runtime::Duration(0));
  for (const auto& [stack, v] : counts.Snapshot()) {
    b.AddSample(stack, {v[0], v[1]});
  }
  return b.EncodeGzip();
}

}  // namespace

std::int64_t SetBlockProfileRate(std::int64_t ns) {
  return setRate(blockRate, runtime::BlockHook, onBlock, blockCounts(), ns);
}

std::int64_t SetMutexProfileFraction(std::int64_t fraction) {
  return setRate(mutexFraction, runtime::MutexHook, onMutex, mutexCounts(), fraction);
}

runtime::Result<std::string> WriteBlockProfile(runtime::Clock& clock) {
  return write(blockCounts(), std::max<std::int64_t>(blockRate.load(), 1), clock);
}

runtime::Result<std::string> WriteMutexProfile(runtime::Clock& clock) {
  return write(mutexCounts(), std::max<std::int64_t>(mutexFraction.load(), 1), clock);
}

}  // namespace hux::prof
