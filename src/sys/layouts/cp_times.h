#pragma once

// "kern.cp_times" and "kern.cp_time": CPU time counters, sys/resource.h.
// One `long cp_time[CPUSTATES]` per CPU (CPUSTATES 5, in the order CP_USER, CP_NICE,
// CP_SYS, CP_INTR, CP_IDLE), 8 bytes each on amd64, little-endian, so 40 bytes per CPU.
// The unit is one statclock tick: 1/stathz seconds, stathz from "kern.clockrate".

#include <cstddef>
#include <cstdint>
#include <span>
#include <vector>

#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {

inline constexpr std::size_t kCpuStates = 5;
inline constexpr std::size_t kCpTimeSize = kCpuStates * 8;  // one CPU

struct CpTime {
  std::uint64_t User = 0;
  std::uint64_t Nice = 0;
  std::uint64_t Sys = 0;
  std::uint64_t Intr = 0;
  std::uint64_t Idle = 0;
  bool operator==(const CpTime&) const = default;
};

// Sums the counters of every complete 40-byte CPU record in `value`; a trailing partial
// record adds nothing. Never fails: an empty value sums to zeros.
CpTime SumCpTimes(Bytes value);
// The number of complete CPU records in `value`.
std::size_t CpTimesCount(Bytes value);
// The i-th CPU record; i < CpTimesCount(value).
CpTime CpTimeAt(Bytes value, std::size_t i);

// Appends the records of `cpus` in the kernel's layout.
void AppendCpTimes(std::span<const CpTime> cpus, std::vector<std::byte>& out);
std::vector<std::byte> EncodeCpTimes(std::span<const CpTime> cpus);

}  // namespace hux::sys::layouts
