#include "sys/bitutils.h"

#include <algorithm>

namespace hux::sys {

runtime::Result<layouts::Bytes> GetCSlice(layouts::Bytes b) {
  const auto it = std::find(b.begin(), b.end(), std::byte{0});
  if (it == b.end()) {
    return runtime::Error("EOF");
  }
  return b.first(static_cast<std::size_t>(it - b.begin()));
}

}  // namespace hux::sys
