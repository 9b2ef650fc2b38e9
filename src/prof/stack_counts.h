#pragma once

#include <array>
#include <cstdint>
#include <map>
#include <mutex>
#include <vector>

#include "prof/profile_builder.h"

namespace hux::prof {

// Values summed per stack, for the event profiles (block, mutex, heap). Thread-safe.
template <std::size_t N>
class StackCounts {
 public:
  using Values = std::array<std::int64_t, N>;
  using Stack = std::vector<std::uintptr_t>;

  void Add(const std::uintptr_t* pcs, int n, const Values& v) {
    std::lock_guard<std::mutex> lock(mu_);
    Values& sum = counts_[Stack(pcs, pcs + n)];
    for (std::size_t i = 0; i < N; ++i) {
      sum[i] += v[i];
    }
  }
  std::map<Stack, Values> Snapshot() {
    std::lock_guard<std::mutex> lock(mu_);
    return counts_;
  }
  void Clear() {
    std::lock_guard<std::mutex> lock(mu_);
    counts_.clear();
  }

 private:
  std::mutex mu_;
  std::map<Stack, Values> counts_;
};

}  // namespace hux::prof
