#include "sys/layouts/clockinfo.h"

namespace hux::sys::layouts {

std::optional<Clockinfo> DecodeClockinfo(Bytes value) {
  if (value.size() != kClockinfoSize && value.size() + 1 != kClockinfoSize) {
    return std::nullopt;
  }
  Clockinfo c;
  c.Hz = LoadLEPadded<std::int32_t>(value, 0);
  c.Tick = LoadLEPadded<std::int32_t>(value, 4);
  c.Spare = LoadLEPadded<std::int32_t>(value, 8);
  c.Stathz = LoadLEPadded<std::int32_t>(value, 12);
  c.Profhz = LoadLEPadded<std::int32_t>(value, 16);
  return c;
}

std::vector<std::byte> EncodeClockinfo(const Clockinfo& c) {
  std::vector<std::byte> out;
  out.reserve(kClockinfoSize);
  AppendLE(out, c.Hz);
  AppendLE(out, c.Tick);
  AppendLE(out, c.Spare);
  AppendLE(out, c.Stathz);
  AppendLE(out, c.Profhz);
  return out;
}

}  // namespace hux::sys::layouts
