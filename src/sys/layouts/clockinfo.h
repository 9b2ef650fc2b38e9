#pragma once

// "kern.clockrate": struct clockinfo of sys/time.h, five ints, 20 bytes, little-endian:
//   int hz;      // clock frequency
//   int tick;    // microseconds per hz tick
//   int spare;
//   int stathz;  // statistics clock frequency: the unit of kern.cp_time(s)
//   int profhz;  // profiling clock frequency

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {

inline constexpr std::size_t kClockinfoSize = 20;

struct Clockinfo {
  std::int32_t Hz = 0;
  std::int32_t Tick = 0;
  std::int32_t Spare = 0;
  std::int32_t Stathz = 0;
  std::int32_t Profhz = 0;
  bool operator==(const Clockinfo&) const = default;
};

// Decodes a 20-byte record, or a 19-byte one whose trailing zero byte was dropped.
std::optional<Clockinfo> DecodeClockinfo(Bytes value);
std::vector<std::byte> EncodeClockinfo(const Clockinfo& c);

}  // namespace hux::sys::layouts
