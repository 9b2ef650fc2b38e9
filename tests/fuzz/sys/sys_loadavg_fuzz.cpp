// "vm.loadavg" of any length: decoded only at its exact size, and then read back unchanged.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>

#include "sys/layouts/loadavg.h"

using namespace hux::sys::layouts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes b(reinterpret_cast<const std::byte*>(data), size);
  const auto l = DecodeLoadavg(b);
  if (l.has_value() != (size == kLoadavgSize)) {
    std::abort();
  }
  if (l) {
    const auto again = EncodeLoadavg(*l);
    // The padding is not kept; every field is.
    if (again.size() != kLoadavgSize || std::memcmp(again.data(), data, 12) != 0 ||
        std::memcmp(again.data() + 16, data + 16, 8) != 0) {
      std::abort();
    }
  }
  return 0;
}
