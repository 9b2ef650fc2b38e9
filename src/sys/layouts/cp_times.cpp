#include "sys/layouts/cp_times.h"

namespace hux::sys::layouts {

std::size_t CpTimesCount(Bytes value) { return value.size() / kCpTimeSize; }

CpTime CpTimeAt(Bytes value, std::size_t i) {
  const std::size_t at = i * kCpTimeSize;
  return CpTime{LoadLE<std::uint64_t>(value, at), LoadLE<std::uint64_t>(value, at + 8),
                LoadLE<std::uint64_t>(value, at + 16), LoadLE<std::uint64_t>(value, at + 24),
                LoadLE<std::uint64_t>(value, at + 32)};
}

CpTime SumCpTimes(Bytes value) {
  CpTime sum;
  const std::size_t n = CpTimesCount(value);
  for (std::size_t i = 0; i < n; ++i) {
    const CpTime c = CpTimeAt(value, i);
    sum.User += c.User;
    sum.Nice += c.Nice;
    sum.Sys += c.Sys;
    sum.Intr += c.Intr;
    sum.Idle += c.Idle;
  }
  return sum;
}

void AppendCpTimes(std::span<const CpTime> cpus, std::vector<std::byte>& out) {
  out.reserve(out.size() + cpus.size() * kCpTimeSize);
  for (const CpTime& c : cpus) {
    AppendLE(out, c.User);
    AppendLE(out, c.Nice);
    AppendLE(out, c.Sys);
    AppendLE(out, c.Intr);
    AppendLE(out, c.Idle);
  }
}

std::vector<std::byte> EncodeCpTimes(std::span<const CpTime> cpus) {
  std::vector<std::byte> out;
  AppendCpTimes(cpus, out);
  return out;
}

}  // namespace hux::sys::layouts
