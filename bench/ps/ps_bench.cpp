// Cost of one process tracker pass (read, decode, rates, purge, rankings, sample) over
// fixture tables of growing size, and over this host's live process table.

#include <benchmark/benchmark.h>

#if defined(__linux__)
#include <malloc.h>
#endif

#include <algorithm>
#include <cstring>
#include <vector>

#include "counting_malloc.h"
#include "ps/process_tracker.h"
#include "sys/fixture/process_builders.h"
#include "sys/layouts/kinfo_proc.h"
#include "sys/platform.h"
#include "sys/process_table.h"

namespace {

using namespace hux;

// A table of n records whose run time grows by a per-process step on every read, so every
// pass derives non-zero rates as on a busy host. Bumping 16 bytes per record in place
// keeps the table itself out of the measurement as far as possible.
class GrowingTable final : public sys::ProcessTable {
 public:
  GrowingTable(int processes, int programs)
      : bytes_(sys::fixture::SyntheticSnapshot(processes, programs, 0).Bytes()),
        count_(processes) {}
  bool Open(std::string*) override { return true; }
  std::span<const std::byte> GetProcs(int, int, int* count) override {
    const std::size_t stride = sys::layouts::kKinfoProcSize;
    for (int i = 0; i < count_; ++i) {
      std::byte* rec = bytes_.data() + static_cast<std::size_t>(i) * stride;
      std::uint64_t rt = 0;
      std::memcpy(&rt, rec + sys::layouts::kOffRuntime, sizeof rt);
      rt += static_cast<std::uint64_t>(1000 * (i % 97 + 1));
      std::memcpy(rec + sys::layouts::kOffRuntime, &rt, sizeof rt);
      std::int64_t blocks = 0;
      std::memcpy(&blocks, rec + sys::layouts::kOffRusage + sys::layouts::kRuInblock,
                  sizeof blocks);
      blocks += i % 13;
      std::memcpy(rec + sys::layouts::kOffRusage + sys::layouts::kRuInblock, &blocks,
                  sizeof blocks);
    }
    *count = count_;
    return bytes_;
  }
  void Close() override {}
  std::size_t PageSize() override { return 4096; }

 private:
  std::vector<std::byte> bytes_;
  int count_;
};

const std::vector<std::string> kSiblings = {"hux-supervisor", "hux-aggregator",
                                            "hux-os-metrics"};

void BM_TrackerTick(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GrowingTable table(n, n / 5);
  ps::ProcessTracker tracker(table, ps::TrackerOptions{1, kSiblings, 100, false});
  ts::Ts t = 1'700'000'000;
  // Let the read buffer grow to the table's size first.
  for (int i = 0; i < 8; ++i) {
    benchmark::DoNotOptimize(tracker.Tick(t++));
  }
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    auto sample = tracker.Tick(t++);
    benchmark::DoNotOptimize(sample);
  }
  state.SetComplexityN(n);
  state.counters["processes"] = static_cast<double>(tracker.Data().NumProcesses());
  state.counters["ns_per_process"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_TrackerTick)->Arg(500)->Arg(5000)->Arg(50000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The decode of FreeBSD's process table alone: the kern.proc sysctl's answer, records of
// the kinfo_proc layout, read into the tracker's buffer (getProcStats), on fixture tables.
// Heap bytes the tracker holds per process, from a table of 200 to one of 200 + N (the
// slope the agent's memory follows when processes come). The table's own records stand
// for the kernel's array and are made before the count starts. glibc only (mallinfo2).
std::size_t heapInUse() {
#if defined(__GLIBC__) && (__GLIBC__ > 2 || __GLIBC_MINOR__ >= 33)
  return mallinfo2().uordblks;
#else
  return 0;
#endif
}

void BM_TrackerHeapPerProcess(benchmark::State& state) {
  const int extra = static_cast<int>(state.range(0));
  double perProcess = 0;
  for (auto _ : state) {
    std::size_t used[2] = {0, 0};
    const int sizes[2] = {200, 200 + extra};
    for (int k = 0; k < 2; ++k) {
      GrowingTable table(sizes[k], std::max(1, sizes[k] / 5));
      const std::size_t before = heapInUse();
      ps::ProcessTracker tracker(table, ps::TrackerOptions{1, kSiblings, 100, false});
      ts::Ts t = 1'700'000'000;
      for (int i = 0; i < 4; ++i) {
        benchmark::DoNotOptimize(tracker.Tick(t++));
      }
      used[k] = heapInUse() - before;
    }
    perProcess = static_cast<double>(used[1] - used[0]) / extra;
  }
  state.counters["heap_bytes_per_process"] = perProcess;
}
BENCHMARK(BM_TrackerHeapPerProcess)->Arg(2000)->Arg(20000)->Iterations(1);

void BM_DecodeFreeBsdRecords(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GrowingTable table(n, n / 5);
  std::vector<ps::ProcessRawData> out;
  out.reserve(ps::kMaxReadBuffer);
  (void)ps::getProcStats(table, out, ps::kMaxReadBuffer);
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    auto r = ps::getProcStats(table, out, ps::kMaxReadBuffer);
    benchmark::DoNotOptimize(r);
  }
  state.SetComplexityN(n);
  state.counters["ns_per_record"] = benchmark::Counter(
      static_cast<double>(n), benchmark::Counter::kIsIterationInvariantRate |
                                  benchmark::Counter::kInvert);
}
BENCHMARK(BM_DecodeFreeBsdRecords)->Arg(5000)->Arg(50000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// The pure pass alone, on records already read: what the tracker itself costs.
void BM_ProcessTickOnly(benchmark::State& state) {
  const int n = static_cast<int>(state.range(0));
  GrowingTable table(n, n / 5);
  ps::ProcessTracker reader(table, ps::TrackerOptions{1, kSiblings, 100, false});
  std::vector<std::vector<ps::ProcessRawData>> passes(2);
  for (auto& p : passes) {
    p.reserve(ps::kMaxReadBuffer);
    (void)ps::getProcStats(table, p, ps::kMaxReadBuffer);
  }
  ps::ProcessTracker tracker(table, ps::TrackerOptions{1, kSiblings, 100, false});
  ts::Ts t = 1'700'000'000;
  for (auto _ : state) {
    auto sample = tracker.ProcessTick(passes[t & 1], t);
    ++t;
    benchmark::DoNotOptimize(sample);
  }
  state.SetComplexityN(n);
}
BENCHMARK(BM_ProcessTickOnly)->Arg(500)->Arg(5000)->Arg(50000)->Complexity(benchmark::oN)
    ->Unit(benchmark::kMicrosecond);

// This machine's processes through the host backend (kvm(3) on FreeBSD, /proc through the
// Linux layer here): reading the table dominates.
void BM_LiveHostTick(benchmark::State& state) {
  auto platform = sys::MakeHostPlatform();
  ps::ProcessTracker tracker(platform->Processes(), ps::TrackerOptions{1, kSiblings, 100, false});
  ts::Ts t = 1'700'000'000;
  benchmark::DoNotOptimize(tracker.Tick(t++));
  for (auto _ : state) {
    auto sample = tracker.Tick(t++);
    benchmark::DoNotOptimize(sample);
  }
  state.counters["processes"] = static_cast<double>(tracker.Data().NumProcesses());
  state.counters["programs"] = static_cast<double>(tracker.Data().Programs().size());
}
BENCHMARK(BM_LiveHostTick)->Unit(benchmark::kMicrosecond);

void BM_LiveHostReadOnly(benchmark::State& state) {
  auto platform = sys::MakeHostPlatform();
  sys::ProcessTable* table = &platform->Processes();
  for (auto _ : state) {
    table->Open(nullptr);
    int count = 0;
    benchmark::DoNotOptimize(table->GetProcs(sys::kKernProcProc, 0, &count));
    table->Close();
  }
}
BENCHMARK(BM_LiveHostReadOnly)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
