#include "prof/cpu_profile.h"

#include <signal.h>
#include <sys/time.h>

#include <atomic>
#include <cerrno>
#include <cstdlib>
#include <cstring>
#include <mutex>
#include <new>
#include <thread>

#include "prof/machine.h"
#include "prof/profile_builder.h"
#include "prof/symbols.h"
#include "runtime/frames.h"

namespace hux::prof {

namespace {

constexpr std::int64_t kPeriodNs = 1'000'000'000 / kCpuHz;
// Distinct stacks an interval can hold; an idle agent shows a few hundred. A stack that
// finds no free slot within kProbes is counted as lost and named in the profile's comment.
constexpr std::size_t kBuckets = 1024;
constexpr std::size_t kProbes = 16;

enum : std::uint32_t { kEmpty = 0, kWriting = 1, kReady = 2 };

struct Bucket {
  std::atomic<std::uint32_t> state;
  std::uint32_t depth;
  std::atomic<std::int64_t> count;
  std::uint64_t hash;
  std::uintptr_t pcs[runtime::kMaxFrames];
};

struct Table {
  Bucket buckets[kBuckets];
  std::atomic<std::int64_t> lost;
};

std::atomic<Table*> activeTable{nullptr};
runtime::CodeRange programCode;  // written before the timer starts
std::atomic<int> inHandler{0};
std::mutex controlMu;  // one start or stop at a time
bool running = false;
bool handlerInstalled = false;
runtime::Clock* startClock = nullptr;
runtime::WallTime startWall;
runtime::MonoTime startMono;

std::uint64_t hashStack(const std::uintptr_t* pcs, int n) {
  std::uint64_t h = 1469598103934665603ull;
  for (int i = 0; i < n; ++i) {
    h = (h ^ pcs[i]) * 1099511628211ull;
  }
  return h;
}

void record(Table& t, const std::uintptr_t* pcs, int n) {
  std::uint64_t h = hashStack(pcs, n);
  for (std::size_t probe = 0; probe < kProbes; ++probe) {
    Bucket& b = t.buckets[(h + probe) % kBuckets];
    std::uint32_t st = b.state.load(std::memory_order_acquire);
    if (st == kEmpty) {
      std::uint32_t expected = kEmpty;
      if (b.state.compare_exchange_strong(expected, kWriting, std::memory_order_acq_rel)) {
        std::memcpy(b.pcs, pcs, static_cast<std::size_t>(n) * sizeof *pcs);
        b.depth = static_cast<std::uint32_t>(n);
        b.hash = h;
        b.count.store(1, std::memory_order_relaxed);
        b.state.store(kReady, std::memory_order_release);
        return;
      }
      st = expected;
    }
    if (st == kReady && b.hash == h && b.depth == static_cast<std::uint32_t>(n) &&
        std::memcmp(b.pcs, pcs, static_cast<std::size_t>(n) * sizeof *pcs) == 0) {
      b.count.fetch_add(1, std::memory_order_relaxed);
      return;
    }
  }
  t.lost.fetch_add(1, std::memory_order_relaxed);
}

void onProfSignal(int, siginfo_t*, void* context) {
  int savedErrno = errno;
  inHandler.fetch_add(1);
  if (Table* t = activeTable.load()) {
    std::uintptr_t pc = 0, fp = 0, sp = 0;
    if (SignalRegisters(context, pc, fp, sp)) {
      std::uintptr_t pcs[runtime::kMaxFrames];
      int n = runtime::SignalFrames(pc, fp, sp, programCode, pcs, runtime::kMaxFrames);
      record(*t, pcs, n);
    }
  }
  inHandler.fetch_sub(1);
  errno = savedErrno;
}

bool setTimer(long usec) {
  struct itimerval it{};
  it.it_interval.tv_usec = usec;
  it.it_value.tv_usec = usec;
  return ::setitimer(ITIMER_PROF, &it, nullptr) == 0;
}

}  // namespace

runtime::Status StartCpuProfile(runtime::Clock& clock) {
  std::lock_guard<std::mutex> lock(controlMu);
  if (running) {
    return runtime::Error("cpu profiling already in use");
  }
  if (!handlerInstalled) {
    struct sigaction sa{};
    sa.sa_sigaction = onProfSignal;
    sa.sa_flags = SA_SIGINFO | SA_RESTART;
    sigemptyset(&sa.sa_mask);
    if (::sigaction(SIGPROF, &sa, nullptr) != 0) {
      return runtime::Error(std::string("sigaction: ") + std::strerror(errno));
    }
    handlerInstalled = true;
  }
  auto* t = new (std::nothrow) Table();
  if (t == nullptr) {
    return runtime::Error("cannot allocate the sample table");
  }
  programCode = ProgramCode();
  startClock = &clock;
  startWall = clock.Now();
  startMono = clock.Monotonic();
  activeTable.store(t);
  if (!setTimer(1'000'000 / kCpuHz)) {
    int err = errno;
    activeTable.store(nullptr);
    delete t;
    return runtime::Error(std::string("setitimer: ") + std::strerror(err));
  }
  running = true;
  return {};
}

runtime::Result<std::string> StopCpuProfile() {
  std::lock_guard<std::mutex> lock(controlMu);
  if (!running) {
    return runtime::Error("cpu profiling not running");
  }
  setTimer(0);
  Table* t = activeTable.exchange(nullptr);
  // A handler that saw the table before the exchange may still be filling a bucket.
  while (inHandler.load() != 0) {
    std::this_thread::yield();
  }
  running = false;

  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   kPeriodNs);
  b.SetTime(startWall, startClock->Monotonic() - startMono);
  for (const Bucket& bucket : t->buckets) {
    if (bucket.state.load() != kReady) {
      continue;
    }
    std::int64_t n = bucket.count.load();
    b.AddSample({bucket.pcs, bucket.depth}, {n, n * kPeriodNs});
  }
  if (std::int64_t lost = t->lost.load(); lost > 0) {
    b.AddComment(std::to_string(lost) + " samples lost: too many distinct stacks");
  }
  delete t;
  return b.EncodeGzip();
}

}  // namespace hux::prof
