#pragma once

#include <optional>

#include "afd/detectors/fault.h"

namespace hux::afd {

// Watches a pair of numbers per observation: a throughput x and a concurrency y. Not safe for
// concurrent use.
class Detector {
 public:
  virtual ~Detector() = default;
  // A fault when this observation misbehaves, nothing otherwise.
  virtual std::optional<Fault> Update(double x, double y) = 0;
};

}  // namespace hux::afd
