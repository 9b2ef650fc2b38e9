#pragma once

// "vm.loadavg": struct loadavg of sys/resource.h, 24 bytes on amd64, little-endian:
//   fixpt_t ldavg[3];  // 1, 5 and 15 minute averages, unsigned 32-bit fixed point
//   (4 bytes of padding)
//   long fscale;       // the fixed-point unit, FSCALE = 1 << FSHIFT = 2048 (sys/param.h)

#include <cstddef>
#include <cstdint>
#include <optional>
#include <vector>

#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {

inline constexpr std::size_t kLoadavgSize = 24;
inline constexpr std::int64_t kFscale = 2048;

struct Loadavg {
  std::uint32_t Ldavg[3] = {0, 0, 0};
  std::int64_t Fscale = 0;
  bool operator==(const Loadavg&) const = default;
};

// Decodes exactly kLoadavgSize bytes; any other length is no record.
std::optional<Loadavg> DecodeLoadavg(Bytes value);
std::vector<std::byte> EncodeLoadavg(const Loadavg& l);
// Appends the encoded record to `out` (a reused buffer).
void AppendLoadavg(std::vector<std::byte>& out, const Loadavg& l);

}  // namespace hux::sys::layouts
