#pragma once

// The time stamps of AWS answers and requests: ISO 8601 in UTC (2015-08-30T12:36:00Z, with
// or without fractional seconds).

#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace hux::aws {

std::optional<runtime::WallTime> ParseIso8601(std::string_view s);
// 2015-08-30T12:36:00Z
std::string FormatIso8601(runtime::WallTime t);

}  // namespace hux::aws
