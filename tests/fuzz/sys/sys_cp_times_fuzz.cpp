// "kern.cp_times" as the kernel (or the emulation) hands it over: any length, any counters.
// The sum must be the sum of the records, however the value is cut.

#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "sys/layouts/cp_times.h"

using namespace hux::sys::layouts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes b(reinterpret_cast<const std::byte*>(data), size);
  const CpTime sum = SumCpTimes(b);
  CpTime each;
  for (std::size_t i = 0; i < CpTimesCount(b); ++i) {
    const CpTime c = CpTimeAt(b, i);
    each.User += c.User;
    each.Nice += c.Nice;
    each.Sys += c.Sys;
    each.Intr += c.Intr;
    each.Idle += c.Idle;
  }
  if (!(sum == each) || CpTimesCount(b) != size / kCpTimeSize) {
    std::abort();
  }
  return 0;
}
