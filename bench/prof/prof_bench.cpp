// What the profiler costs the code it watches: allocation with and without heap sampling, a
// stack walk, the runtime mutex against std::mutex, and CPU work with and without the
// 100 Hz profiling signal. The agent's cost as a whole, with the profiler compiled in or
// left out, is measured side by side by bench/prof/profiler_cost.py.

#include <benchmark/benchmark.h>

#include <memory>
#include <mutex>

#include "prof/cpu_profile.h"
#include "prof/heap_profile.h"
#include "runtime/frames.h"
#include "runtime/mutex.h"

namespace {

using namespace hux;

void BM_NewDelete(benchmark::State& state) {
  const std::int64_t rate = state.range(1);
  prof::SetHeapSampleRate(rate);
  const auto size = static_cast<std::size_t>(state.range(0));
  for (auto _ : state) {
    auto* p = new char[size];
    benchmark::DoNotOptimize(p);
    delete[] p;
  }
  prof::SetHeapSampleRate(0);
  state.SetLabel(rate == 0 ? "no heap profile" : "heap sampling every 4096 bytes");
}
BENCHMARK(BM_NewDelete)->Args({64, 0})->Args({64, 4096})->Args({4096, 0})->Args({4096, 4096});

__attribute__((noinline)) int walkFrom(int depth, std::uintptr_t* pcs) {
  int n = depth > 0 ? walkFrom(depth - 1, pcs) : runtime::CallerFrames(pcs, runtime::kMaxFrames);
  benchmark::DoNotOptimize(n);
  return n;
}

void BM_CallerFrames(benchmark::State& state) {
  std::uintptr_t pcs[runtime::kMaxFrames];
  int n = 0;
  for (auto _ : state) {
    n = walkFrom(static_cast<int>(state.range(0)), pcs);
    benchmark::DoNotOptimize(n);
  }
  state.counters["frames"] = n;
}
BENCHMARK(BM_CallerFrames)->Arg(10)->Arg(40);

template <class M>
void BM_UncontendedLock(benchmark::State& state) {
  M mu;
  for (auto _ : state) {
    std::lock_guard lock(mu);
    benchmark::ClobberMemory();
  }
}
BENCHMARK_TEMPLATE(BM_UncontendedLock, std::mutex);
BENCHMARK_TEMPLATE(BM_UncontendedLock, runtime::Mutex);

// The same work with CPU profiling off and on; the difference is the sampling cost.
void BM_BusyWork(benchmark::State& state) {
  const bool profiling = state.range(0) != 0;
  if (profiling) {
    (void)prof::StartCpuProfile(runtime::SystemClock());
  }
  double x = 1;
  for (auto _ : state) {
    for (int i = 0; i < 100000; ++i) {
      x = x * 1.0000001 + 1e-9;
    }
    benchmark::DoNotOptimize(x);
  }
  if (profiling) {
    (void)prof::StopCpuProfile();
  }
  state.SetLabel(profiling ? "cpu profile at 100 Hz" : "no profile");
}
BENCHMARK(BM_BusyWork)->Arg(0)->Arg(1)->MinTime(2.0);

}  // namespace

BENCHMARK_MAIN();
