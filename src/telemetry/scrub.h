#pragma once

// The cleaning rules every metric name passes through. Names are dot-separated components
// of lower-case letters, digits and underscores; anything else collapses to one '_'.

#include <string>
#include <string_view>

namespace hux::telemetry {

// Keeps 'a'-'z', '0'-'9', '.' and '?', lower-cases 'A'-'Z', and turns every run of other
// bytes into one '_' (none at the very start). 'Disk 1/Read' -> 'disk_1_read'.
std::string ScrubMetricName(std::string_view name);
// The same for one component: '.' is an "other" byte too. 'eth0.100' -> 'eth0_100'.
std::string ScrubMetricNameComponent(std::string_view name);
// Appends ScrubMetricNameComponent(name) to `out` without a string of its own, for names
// built in a reused buffer.
void AppendScrubbedComponent(std::string& out, std::string_view name);

}  // namespace hux::telemetry
