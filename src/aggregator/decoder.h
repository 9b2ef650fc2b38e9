#pragma once

// Reading what the senders write: one datagram of either encoding, told apart by content.
// A binary datagram begins with its 16-bit length, at most 508, so its first byte is 0x00 or
// 0x01; a plain one begins with a digit or a name character, never a control byte.

#include <cstdint>
#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "telemetry/sample.h"

namespace hux::aggregator {

enum class Encoding { kPlain, kBinary };

struct DecodedDatagram {
  Encoding encoding = Encoding::kPlain;
  // Plain observations carry no time stamp (0); 't' values are in nanoseconds for both.
  std::vector<telemetry::Observation> observations;
};

// Decodes one datagram. An empty datagram (the sender's probe) is plain with no
// observations. The error says which encoding was assumed and what is wrong.
runtime::Result<DecodedDatagram> DecodeDatagram(std::span<const std::uint8_t> datagram);

// One line (no newline) per observation: host, time stamp, name, value, type, separated by
// blanks, the value in the plain encoding's number form. The time stamp is "-" when the
// encoding carries none, and is left out entirely when withTimestamps is false (golden runs).
std::string FormatObservationLine(const telemetry::Observation& o, Encoding encoding,
                                  bool withTimestamps);

}  // namespace hux::aggregator
