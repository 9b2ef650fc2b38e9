#pragma once

// The agent's start-up, task table and clean-up. main.cpp wires the host platform and the
// real clock and calls Run; everything else takes them as arguments.

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "sys/platform.h"

namespace hux::agent {

// Runs the agent with the command-line arguments after the program name. Never returns: the
// process ends through an exit status of start-up or the orderly shutdown on a signal.
[[noreturn]] void Run(sys::Platform& platform, runtime::Clock& clock,
                      const std::vector<std::string>& args);

}  // namespace hux::agent
