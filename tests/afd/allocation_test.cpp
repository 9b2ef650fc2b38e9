// Counts heap allocations made by the per-observation paths, which must make none.

#include <atomic>
#include <cstdlib>
#include <limits>
#include <new>

#include <gtest/gtest.h>

#include "afd/detectors/stall_detector.h"
#include "afd/faults/fault_detector.h"
#include "runtime/manual_clock.h"

namespace {
std::atomic<long> allocations{0};
}  // namespace

void* operator new(std::size_t n) {
  allocations.fetch_add(1, std::memory_order_relaxed);
  if (void* p = std::malloc(n == 0 ? 1 : n)) {
    return p;
  }
  throw std::bad_alloc();
}
// Out of line: inlined into a std::string destructor, GCC 12 pairs this free() with the
// operator new above and falsely reports a mismatched allocation (-Wmismatched-new-delete).
[[gnu::noinline]] void operator delete(void* p) noexcept { std::free(p); }
[[gnu::noinline]] void operator delete(void* p, std::size_t) noexcept { std::free(p); }

namespace hux::afd {
namespace {

TEST(AllocationTest, ObservationsWithoutFaultsAllocateNothing) {
  runtime::ManualClock clock;
  FaultDetector fd(clock);
  ASSERT_TRUE(fd.Register({"stall:disk", "stall", "pile-up"}).Ok());
  std::uint32_t t = 1;
  for (int i = 0; i < 3000; ++i) {
    fd.AddObservation(1000 + (i * 37) % 21 - 10, 20 + (i * 11) % 5 - 2, t++);
  }
  const long before = allocations.load();
  for (int i = 0; i < 1000; ++i) {
    // Quiet rows, NaN rows and rows while models restart all stay on the allocation-free path.
    const double x = i % 100 == 7 ? std::numeric_limits<double>::quiet_NaN() : 1000 + (i % 5);
    fd.AddObservation(x, 20 + (i % 3), t++);
  }
  EXPECT_EQ(allocations.load() - before, 0);
}

}  // namespace
}  // namespace hux::afd
