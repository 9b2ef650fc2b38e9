#include "afd/models/interval.h"

#include <cmath>
#include <cstdio>

namespace hux::afd::models {

std::string FormatFixed(double v, int precision) {
  if (std::isnan(v)) {
    return "NaN";
  }
  if (std::isinf(v)) {
    return v > 0 ? "+Inf" : "-Inf";
  }
  char buf[400];  // DBL_MAX in fixed notation is 309 digits
  int n = std::snprintf(buf, sizeof buf, "%.*f", precision, v);
  if (n < 0) {
    return "";
  }
  return std::string(buf, static_cast<size_t>(n) < sizeof buf ? static_cast<size_t>(n) : sizeof buf - 1);
}

std::string Interval::String() const {
  return std::string("(").append(FormatFixed(lower_, 6)).append(", ").append(FormatFixed(upper_, 6)).append(")");
}

}  // namespace hux::afd::models
