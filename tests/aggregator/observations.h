#pragma once

// One observation for the encoding and decoding tests.

#include <cstdint>
#include <string>
#include <utility>

#include "telemetry/sample.h"

namespace hux::aggregator::testing {

inline telemetry::Observation obs(std::uint64_t host, std::string name, double value,
                                  std::uint8_t type, ts::Ts stamp = 1700000000) {
  telemetry::Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = stamp;
  return o;
}

}  // namespace hux::aggregator::testing
