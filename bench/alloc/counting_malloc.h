#pragma once

// A counting allocator for benchmarks: linked into a benchmark binary, it replaces the C
// allocator's entry points (every operator new ends in them too) and counts the calls
// that allocate, so a benchmark can report allocations per iteration of a steady path.

#include <benchmark/benchmark.h>

#include <cstdint>

namespace hux::bench {

// Allocations (malloc, calloc, realloc, aligned forms) made so far by the process.
std::uint64_t Allocations();

// Counts the allocations from its construction to its destruction and reports them per
// iteration as the counter "allocs_per_iter".
class AllocationsPerIteration {
 public:
  explicit AllocationsPerIteration(benchmark::State& state)
      : state_(state), start_(Allocations()) {}
  ~AllocationsPerIteration() {
    const double n = static_cast<double>(Allocations() - start_);
    state_.counters["allocs_per_iter"] =
        state_.iterations() > 0 ? n / static_cast<double>(state_.iterations()) : 0;
  }
  AllocationsPerIteration(const AllocationsPerIteration&) = delete;
  AllocationsPerIteration& operator=(const AllocationsPerIteration&) = delete;

 private:
  benchmark::State& state_;
  std::uint64_t start_;
};

}  // namespace hux::bench
