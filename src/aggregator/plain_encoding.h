#pragma once

// The plain text encoding: one line per observation,
//   [host ' '] name ' ' value ' ' type
// with the host left out when it is 0, the value in plain decimal (never an exponent) with
// the fewest digits that read back exactly ("NaN", "+Inf", "-Inf" for the special values),
// and for type 't' the nanosecond value divided by 1000 followed by "us". Lines are joined
// by '\n'; the line carries no time stamp.

#include <span>
#include <string>
#include <vector>

#include "runtime/result.h"
#include "telemetry/sample.h"

namespace hux::aggregator {

// Appends the observation's line (no newline) to `buf`. Timestamp and Rate are not used.
// Allocates nothing when `buf` has room. A type other than 'c', 'd', 'g', 't' raises
// runtime::Panic("unimplemented type<letter>").
void EncodeObservation(const telemetry::Observation& o, std::string& buf);

// Appends v in the encoding's number form: shortest round-trip digits, plain decimal.
void AppendPlainDecimal(double v, std::string& buf);

// Parses a plain datagram back into observations (Host 0 when absent, Timestamp 0, 't'
// values converted back to nanoseconds). The last line may lack its newline. An empty
// datagram (the sender's probe) gives no observations. Errors name the line and the fault.
runtime::Result<std::vector<telemetry::Observation>> DecodePlain(
    std::span<const std::uint8_t> datagram);

}  // namespace hux::aggregator
