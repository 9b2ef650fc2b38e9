#pragma once

#include <string>
#include <vector>

namespace hux::ps {

// The suite's agents, in the order the process tracker is given them: their processes are
// the suite's own.
const std::vector<std::string>& SiblingAgentNames();

}  // namespace hux::ps
