#include "aggregator/decoder.h"

#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"

namespace hux::aggregator {

runtime::Result<DecodedDatagram> DecodeDatagram(std::span<const std::uint8_t> datagram) {
  DecodedDatagram out;
  if (!datagram.empty() && datagram[0] < 0x20) {
    out.encoding = Encoding::kBinary;
    auto obs = DecodeBinary(datagram);
    if (!obs) {
      return obs.Err();
    }
    out.observations = std::move(*obs);
    return out;
  }
  auto obs = DecodePlain(datagram);
  if (!obs) {
    return obs.Err();
  }
  out.observations = std::move(*obs);
  return out;
}

std::string FormatObservationLine(const telemetry::Observation& o, Encoding encoding,
                                  bool withTimestamps) {
  std::string line = std::to_string(o.Host);
  line.push_back(' ');
  if (withTimestamps) {
    line.append(encoding == Encoding::kBinary ? std::to_string(o.Timestamp) : "-");
    line.push_back(' ');
  }
  line.append(o.Name);
  line.push_back(' ');
  AppendPlainDecimal(o.Value, line);
  line.push_back(' ');
  line.push_back(static_cast<char>(o.Type));
  return line;
}

}  // namespace hux::aggregator
