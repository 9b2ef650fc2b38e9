// A fault file in the shared directory, written by anyone: any text must decode to an
// event or an error, and an event read from one must write back to a file that reads back
// to the same event (a zero's sign aside: "-0" reads as the integer 0).

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <string_view>
#include <tuple>

#include "afd/tracker/fault_file.h"

using namespace hux;

namespace {

auto fields(const api::Event& e) {
  return std::tie(e.Start, e.UUID, e.Host, e.Type, e.Category, e.Group, e.Metric, e.Duration,
                  e.Level, e.Score, e.Digest, e.Message, e.Meta, e.Action, e.Alert, e.Internal,
                  e.Resolved);
}

}  // namespace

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
  if (!again || fields(*again) != fields(*ev)) {
    std::abort();
  }
  return 0;
}
