#pragma once

// The bridge's options, in the suite's syntax (--name=value or -name value; HUX_BRIDGE_NAME
// in the environment; --config-file JSON files), read by the suite's option registry.

#include <functional>
#include <ostream>
#include <string>
#include <vector>

#include "bridge.h"
#include "runtime/result.h"

namespace hux::bridge {

struct ParsedOptions {
  BridgeOptions bridge;
  bool answered = false;  // help or version was printed: exit with status 0
  int logLevel = 4;
};

// Reads the command line (after the program name), the environment and the files.
runtime::Result<ParsedOptions> ParseOptions(const std::vector<std::string>& args,
                                            std::function<std::vector<std::string>()> environ,
                                            std::ostream& out);

}  // namespace hux::bridge
