// "kern.devstat.all" of any length and content (a trailing zero dropped or not, records cut
// short, names without their terminating zero): every record the table claims must be
// readable, and a record read back must encode to the bytes it came from.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <vector>

#include "sys/layouts/devstat.h"

using namespace hux::sys::layouts;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const Bytes b(reinterpret_cast<const std::byte*>(data), size);
  const DevstatTable t(b);
  for (std::size_t i = 0; i < t.Count(); ++i) {
    const DevstatRecord r = t.At(i);
    (void)r.Name();
    std::vector<std::byte> again;
    AppendDevstat(r, again);
    if (!(DecodeDevstat(Bytes(again.data(), again.size())) == r)) {
      std::abort();
    }
  }
  return 0;
}
