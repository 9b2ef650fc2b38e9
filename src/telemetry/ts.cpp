#include "telemetry/ts.h"

#include <chrono>
#include <string_view>

#include "telemetry/md5.h"

namespace hux::ts {

namespace {

constexpr Ts kDay = 86400;

Ts period(Ts p) { return p == 0 ? 1 : p; }

}  // namespace

Ts Now(runtime::Clock& clock) { return FromTime(clock.Now()); }

Ts FromTime(runtime::WallTime t) {
  auto secs = std::chrono::floor<std::chrono::seconds>(t.time_since_epoch()).count();
  return static_cast<Ts>(static_cast<std::uint64_t>(secs));
}

runtime::WallTime Time(Ts t) { return runtime::WallTime(std::chrono::seconds(t)); }

Ts Floor(Ts t, Ts p) { return static_cast<Ts>(t - t % period(p)); }

Ts Ceil(Ts t, Ts p) {
  p = period(p);
  Ts r = t % p;
  return r == 0 ? t : static_cast<Ts>(t + p - r);
}

Ts RandomlyWithinNext(Ts t, Ts p) { return RandomlyWithinNext(t, p, 0); }

Ts RandomlyWithinNext(Ts t, Ts p, std::uint32_t salt) {
  p = period(p);
  Ts c = static_cast<Ts>(t + salt);
  const char bytes[4] = {static_cast<char>(c >> 24), static_cast<char>(c >> 16),
                         static_cast<char>(c >> 8), static_cast<char>(c)};
  telemetry::Md5Digest d = telemetry::Md5(std::string_view(bytes, 4));
  std::uint32_t h = (std::uint32_t{d[0]} << 24) | (std::uint32_t{d[1]} << 16) |
                    (std::uint32_t{d[2]} << 8) | std::uint32_t{d[3]};
  return static_cast<Ts>(t + h % p);
}

Ts RandomlyWithin(Ts t, Ts p) { return RandomlyWithinNext(Floor(t, p), p); }

Ts RandomlyWithin(Ts t, Ts p, std::uint32_t salt) {
  return RandomlyWithinNext(Floor(t, p), p, salt);
}

Ts Yesterday(Ts t) { return static_cast<Ts>(static_cast<Ts>(t - kDay) / kDay * kDay); }

Ts Tomorrow(Ts t) { return static_cast<Ts>(static_cast<Ts>(t + kDay) / kDay * kDay); }

}  // namespace hux::ts
