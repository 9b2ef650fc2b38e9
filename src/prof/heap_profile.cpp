#include "prof/heap_profile.h"

#include <algorithm>
#include <array>
#include <atomic>
#include <cmath>
#include <cstdlib>
#include <map>
#include <mutex>
#include <new>
#include <unordered_map>
#include <vector>

#include "prof/profile_builder.h"
#include "runtime/frames.h"

namespace hux::prof {

namespace {

std::atomic<std::int64_t> sampleRate{0};
// True while sampled allocations may be live: frees must then be looked at.
std::atomic<bool> trackFrees{false};

// Per thread: bytes left before the next sample (0: draw a new distance), and a guard
// against recording the recorder's own allocations. Zero-initialised, no TLS constructor.
thread_local std::int64_t tlsUntilSample = 0;
thread_local bool tlsInHook = false;
thread_local std::uint64_t tlsRandom = 0;

// A cheap filter in front of the table of live samples: a free whose bit is clear was
// surely not sampled. Bits are only set while sampling and cleared with the table.
constexpr std::size_t kFilterWords = 1024;
std::atomic<std::uint64_t> liveFilter[kFilterWords];

std::size_t filterBit(const void* p) {
  auto a = reinterpret_cast<std::uintptr_t>(p) >> 4;
  return static_cast<std::size_t>((a * 0x9E3779B97F4A7C15ull) >> 48);  // 16 bits
}

struct LiveSample {
  std::int64_t size;
  std::vector<std::uintptr_t> stack;
};

struct HeapState {
  std::mutex mu;
  std::unordered_map<const void*, LiveSample> live;
  // Per stack: allocations and bytes sampled, and those of them still live.
  std::map<std::vector<std::uintptr_t>, std::array<std::int64_t, 4>> stacks;
};

HeapState& state() {
  static auto* s = new HeapState;  // never destroyed: frees still arrive during exit
  return *s;
}

struct HookGuard {
  HookGuard() { tlsInHook = true; }
  ~HookGuard() { tlsInHook = false; }
};

std::int64_t nextDistance(std::int64_t rate) {
  if (tlsRandom == 0) {
    tlsRandom = reinterpret_cast<std::uintptr_t>(&tlsRandom) * 0x9E3779B97F4A7C15ull | 1;
  }
  // xorshift64*, then an exponential distance with mean `rate`.
  tlsRandom ^= tlsRandom >> 12;
  tlsRandom ^= tlsRandom << 25;
  tlsRandom ^= tlsRandom >> 27;
  double u = static_cast<double>((tlsRandom * 2685821657736338717ull) >> 11) * 0x1.0p-53;
  return 1 + static_cast<std::int64_t>(-std::log(1.0 - u) * static_cast<double>(rate));
}

__attribute__((noinline)) void sampleAllocation(void* p, std::size_t size, std::int64_t rate) {
  if (tlsInHook) {
    return;
  }
  if (tlsUntilSample <= 0) {
    tlsUntilSample = nextDistance(rate);  // the first allocation on a thread only draws
    return;
  }
  tlsUntilSample -= static_cast<std::int64_t>(size);
  if (tlsUntilSample > 0) {
    return;
  }
  HookGuard guard;
  tlsUntilSample = nextDistance(rate);
  std::uintptr_t pcs[runtime::kMaxFrames];
  // Leaves out this function and the allocation function itself.
  int n = runtime::CallerFrames(pcs, runtime::kMaxFrames, 2);
  HeapState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  if (sampleRate.load(std::memory_order_relaxed) == 0) {
    return;  // turned off meanwhile
  }
  std::vector<std::uintptr_t> stack(pcs, pcs + n);
  auto& v = s.stacks[stack];
  auto sz = static_cast<std::int64_t>(size);
  v[0] += 1;
  v[1] += sz;
  v[2] += 1;
  v[3] += sz;
  s.live[p] = LiveSample{sz, std::move(stack)};
  std::size_t bit = filterBit(p);
  liveFilter[bit / 64].fetch_or(std::uint64_t{1} << (bit % 64), std::memory_order_relaxed);
  trackFrees.store(true, std::memory_order_relaxed);
}

__attribute__((noinline)) void noteFree(void* p) {
  if (tlsInHook || p == nullptr) {
    return;
  }
  std::size_t bit = filterBit(p);
  if ((liveFilter[bit / 64].load(std::memory_order_relaxed) & (std::uint64_t{1} << (bit % 64))) ==
      0) {
    return;
  }
  HookGuard guard;
  HeapState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  auto it = s.live.find(p);
  if (it == s.live.end()) {
    return;
  }
  auto st = s.stacks.find(it->second.stack);
  if (st != s.stacks.end()) {
    st->second[2] -= 1;
    st->second[3] -= it->second.size;
  }
  s.live.erase(it);
}

inline void* afterAlloc(void* p, std::size_t size) {
  if (std::int64_t rate = sampleRate.load(std::memory_order_relaxed); rate != 0) [[unlikely]] {
    if (p != nullptr) {
      sampleAllocation(p, size, rate);
    }
  }
  return p;
}

inline void beforeFree(void* p) {
  if (trackFrees.load(std::memory_order_relaxed)) [[unlikely]] {
    noteFree(p);
  }
}

void* allocate(std::size_t size) {
  for (;;) {
    void* p = std::malloc(size == 0 ? 1 : size);
    if (p != nullptr) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

void* allocateAligned(std::size_t size, std::align_val_t al) {
  auto align = std::max(static_cast<std::size_t>(al), sizeof(void*));
  for (;;) {
    void* p = nullptr;
    if (::posix_memalign(&p, align, size == 0 ? 1 : size) == 0) {
      return p;
    }
    std::new_handler handler = std::get_new_handler();
    if (handler == nullptr) {
      throw std::bad_alloc();
    }
    handler();
  }
}

}  // namespace

std::int64_t SetHeapSampleRate(std::int64_t bytes) {
  HeapState& s = state();
  std::lock_guard<std::mutex> lock(s.mu);
  std::int64_t previous = sampleRate.exchange(bytes);
  if (bytes <= 0) {
    HookGuard guard;  // the tables' own frees must not come back here
    trackFrees.store(false);
    s.live.clear();
    s.stacks.clear();
    for (auto& w : liveFilter) {
      w.store(0, std::memory_order_relaxed);
    }
  }
  return previous;
}

runtime::Result<std::string> WriteHeapProfile(runtime::Clock& clock) {
  std::int64_t rate = sampleRate.load();
  std::map<std::vector<std::uintptr_t>, std::array<std::int64_t, 4>> stacks;
  {
    HookGuard guard;  // the copy's allocations would take the lock again
    HeapState& s = state();
    std::lock_guard<std::mutex> lock(s.mu);
    stacks = s.stacks;
  }
  ProfileBuilder b({{"alloc_objects", "count"},
                    {"alloc_space", "bytes"},
                    {"inuse_objects", "count"},
                    {"inuse_space", "bytes"}},
                   {"space", "bytes"}, rate);
  b.SetTime(clock.Now(), runtime::Duration(0));
  for (const auto& [stack, v] : stacks) {
    // An allocation of `avg` bytes is sampled with chance 1 - e^(-avg/rate).
    auto scaled = [&](std::int64_t count, std::int64_t bytes) {
      if (count <= 0 || rate <= 0) {
        return std::array<std::int64_t, 2>{0, 0};
      }
      double avg = static_cast<double>(bytes) / static_cast<double>(count);
      double scale = 1.0 / (1.0 - std::exp(-avg / static_cast<double>(rate)));
      return std::array<std::int64_t, 2>{
          static_cast<std::int64_t>(std::llround(static_cast<double>(count) * scale)),
          static_cast<std::int64_t>(std::llround(static_cast<double>(bytes) * scale))};
    };
    auto alloc = scaled(v[0], v[1]);
    auto inuse = scaled(v[2], v[3]);
    b.AddSample(stack, {alloc[0], alloc[1], inuse[0], inuse[1]});
  }
  return b.EncodeGzip();
}

}  // namespace hux::prof

// The replaced global allocation functions ([new.delete]); every form goes through
// afterAlloc / beforeFree above. They are the allocator, so freeing with free() what they
// got from malloc() is their job, not a mismatch.
#pragma GCC diagnostic push
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"
using hux::prof::afterAlloc;
using hux::prof::allocate;
using hux::prof::allocateAligned;
using hux::prof::beforeFree;

void* operator new(std::size_t n) { return afterAlloc(allocate(n), n); }
void* operator new[](std::size_t n) { return afterAlloc(allocate(n), n); }
void* operator new(std::size_t n, const std::nothrow_t&) noexcept {
  return afterAlloc(std::malloc(n == 0 ? 1 : n), n);
}
void* operator new[](std::size_t n, const std::nothrow_t&) noexcept {
  return afterAlloc(std::malloc(n == 0 ? 1 : n), n);
}
void* operator new(std::size_t n, std::align_val_t al) { return afterAlloc(allocateAligned(n, al), n); }
void* operator new[](std::size_t n, std::align_val_t al) {
  return afterAlloc(allocateAligned(n, al), n);
}
void* operator new(std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return afterAlloc(allocateAligned(n, al), n);
  } catch (...) {
    return nullptr;
  }
}
void* operator new[](std::size_t n, std::align_val_t al, const std::nothrow_t&) noexcept {
  try {
    return afterAlloc(allocateAligned(n, al), n);
  } catch (...) {
    return nullptr;
  }
}

void operator delete(void* p) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete(void* p, std::size_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete(void* p, const std::nothrow_t&) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p, const std::nothrow_t&) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete(void* p, std::align_val_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p, std::align_val_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete(void* p, std::size_t, std::align_val_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p, std::size_t, std::align_val_t) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete(void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  beforeFree(p);
  std::free(p);
}
void operator delete[](void* p, std::align_val_t, const std::nothrow_t&) noexcept {
  beforeFree(p);
  std::free(p);
}
#pragma GCC diagnostic pop
