#include "sys/layouts/loadavg.h"

namespace hux::sys::layouts {

std::optional<Loadavg> DecodeLoadavg(Bytes value) {
  if (value.size() != kLoadavgSize) {
    return std::nullopt;
  }
  Loadavg l;
  for (int i = 0; i < 3; ++i) {
    l.Ldavg[i] = LoadLE<std::uint32_t>(value, static_cast<std::size_t>(i) * 4);
  }
  l.Fscale = LoadLE<std::int64_t>(value, 16);
  return l;
}

std::vector<std::byte> EncodeLoadavg(const Loadavg& l) {
  std::vector<std::byte> out;
  out.reserve(kLoadavgSize);
  AppendLoadavg(out, l);
  return out;
}

void AppendLoadavg(std::vector<std::byte>& out, const Loadavg& l) {
  for (std::uint32_t v : l.Ldavg) {
    AppendLE(out, v);
  }
  AppendLE<std::uint32_t>(out, 0);  // padding before the 8-byte aligned long
  AppendLE(out, l.Fscale);
}

}  // namespace hux::sys::layouts
