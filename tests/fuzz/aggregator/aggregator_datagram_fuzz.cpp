// One datagram as the listener receives it from anyone on the network: binary ones with
// lengths that disagree with the datagram, truncated records, plain ones with any text.
// Decoded or refused, and every decoded observation printable.

#include <cstddef>
#include <cstdint>
#include <span>

#include "aggregator/decoder.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  auto d = aggregator::DecodeDatagram(std::span<const std::uint8_t>(data, size));
  if (d) {
    for (const auto& o : d->observations) {
      (void)aggregator::FormatObservationLine(o, d->encoding, true);
      (void)aggregator::FormatObservationLine(o, d->encoding, false);
    }
  }
  return 0;
}
