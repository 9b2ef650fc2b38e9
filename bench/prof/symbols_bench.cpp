// Names for a profile's addresses: a new Symbolizer per profile, as the profile builder
// makes one, naming an address of the program and one of the C library. The symbol tables
// are read the first time only; later profiles pay for the lookups alone.

#include <benchmark/benchmark.h>
#include <unistd.h>

#include <cstdint>

#include "counting_malloc.h"
#include "prof/symbols.h"

namespace {

void BM_SymbolizeInANewProfile(benchmark::State& state) {
  const auto own = reinterpret_cast<std::uintptr_t>(&BM_SymbolizeInANewProfile);
  const auto libc = reinterpret_cast<std::uintptr_t>(&::write);
  {
    hux::prof::Symbolizer first;  // the reading, left out of the figure
    benchmark::DoNotOptimize(first.FunctionAt(own));
    benchmark::DoNotOptimize(first.FunctionAt(libc));
  }
  hux::bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    hux::prof::Symbolizer s;
    benchmark::DoNotOptimize(s.FunctionAt(own));
    benchmark::DoNotOptimize(s.FunctionAt(libc));
  }
}
BENCHMARK(BM_SymbolizeInANewProfile)->Unit(benchmark::kMicrosecond);

}  // namespace

BENCHMARK_MAIN();
