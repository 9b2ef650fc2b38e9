#pragma once

// The success rate of one subscriber's tick deliveries over its last 32 outcomes.

#include <bit>
#include <cstdint>

namespace hux::polytick {

struct MovingAverage {
  // Each outcome is shifted in at bit 0: 1 = the previous tick had been taken, 0 = lost.
  std::uint32_t val = 0;
  // Outcomes entered, saturating at 31.
  std::uint32_t samples = 0;

  void addSample(bool success) {
    val = (val << 1) | (success ? 1u : 0u);
    if (samples < 31) {
      ++samples;
    }
  }
  // Share of 1 bits in percent, rounded down: 0, 3, 6, 9, 12, 15, ... 96, 100.
  int percentSuccess() const { return std::popcount(val) * 100 / 32; }
};

}  // namespace hux::polytick
