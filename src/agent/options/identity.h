#pragma once

// Who the agent is: the name it logs, locks, checks in and sends metrics under, its version,
// its help synopsis, and the fixed texts fixed at build time.

#include <string>
#include <string_view>
#include <vector>

#include "version/version.h"

namespace hux::agent::options {

// Used for the log file name, the lock name, the syslog tag, the fault file name, check-in,
// API calls and metric names.
inline constexpr std::string_view kAgentName = "hux-os-metrics";
inline constexpr std::string_view kVersion = version::kVersion;
inline constexpr std::string_view kSynopsis =
    "Pellmoss's operating system monitoring agent.\n"
    "See --license for the terms governing your usage of this program.";
// HUX_LOG_LEVEL=6 sets log-level.
inline constexpr std::string_view kEnvPrefix = "HUX";
// The agent's own file first, so it wins over the suite-wide one.
inline constexpr std::string_view kDefaultConfigFiles =
    "/etc/pellmoss/hux-os-metrics.conf,/etc/pellmoss/global.conf";
inline constexpr std::string_view kDefaultApiUri = "https://api.pellmoss.com/api";

// "# Built <time> <toolchain> <system>/<arch> <revision>", fixed when the binary was built.
std::string_view BuildDescription();
// The usage terms printed by --license: the licences of the libraries compiled into the
// program, then the maker's own statement.
std::string_view LicenseNotice();

}  // namespace hux::agent::options
