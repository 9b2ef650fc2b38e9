#include "api/json_out.h"

#include <cmath>

#include "text/text.h"

namespace hux::api {

JsonOut& JsonOut::Double(double v) {
  if (!std::isfinite(v) && failure_.empty()) {
    failure_ = std::string("json: unsupported value: ") +
               (std::isnan(v) ? "NaN" : (v > 0 ? "+Inf" : "-Inf"));
  }
  w_.Number(v);
  return *this;
}

std::string JsonOut::FormatDouble(double v) { return text::FormatJsonNumber(v); }

}  // namespace hux::api
