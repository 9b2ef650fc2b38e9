// A fault file in the shared directory, written by anyone: any text must decode to an
// event or an error, and an event read from one must write back to a file that reads back
// to the same event.

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>

#include "afd/tracker/fault_file.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  auto ev = afd::tracker::DecodeFaultFile(text);
  if (!ev) {
    return 0;
  }
  auto file = afd::tracker::EncodeFaultFile(*ev);
  if (!file) {
    return 0;  // a number JSON cannot carry
  }
  auto again = afd::tracker::DecodeFaultFile(*file);
  if (!again) {
    std::abort();
  }
  auto file2 = afd::tracker::EncodeFaultFile(*again);
  if (!file2 || *file2 != *file) {
    std::abort();
  }
  return 0;
}
