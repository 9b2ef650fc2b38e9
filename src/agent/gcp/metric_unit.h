#pragma once

// How a Cloud Monitoring metric type and unit become one of our metric names and a factor
// into our units (microseconds for times, bytes, percent).
//
//   compute.googleapis.com/instance/cpu/usage_time, "s{CPU}"
//     -> gcp.apis.compute.instance.cpu.usage_time.time_us, factor 1000000

#include <optional>
#include <string>
#include <string_view>

#include "runtime/result.h"

namespace hux::gcp {

// The domain Google places after the service name in its own metric types.
inline constexpr std::string_view kGoogleApiDomain = "googleapis.com";

// The unit without its annotations in curly braces ("By{transmitted}" -> "By"); a "{"
// without a later "}" is the error "invalid annotation".
runtime::Result<std::string> NormalizeUnit(std::string_view unit);

// The factor of a normalised unit into our units, 0 for a unit we do not convert.
double UnitFactor(std::string_view normalizedUnit);

// Our name for metric type `type` with unit `unit`; nothing when the type is not one of
// Google's ("<service>.googleapis.com/<path>"), the name comes out malformed, or the unit
// is not one we convert.
std::optional<std::string> ConvertGCMetricNameToTAMBER(std::string_view type,
                                                       std::string_view unit);

}  // namespace hux::gcp
