#pragma once

#include <cstdint>
#include <string>

// The profiler's few platform calls, one supplier per platform chosen by the build
// (machine_linux.cpp, machine_freebsd.cpp).

namespace hux::prof {

// The registers a stack walk starts from, out of a signal handler's context argument.
// False when this machine's layout is unknown (the walk then has no start).
bool SignalRegisters(const void* ucontext, std::uintptr_t& pc, std::uintptr_t& fp,
                     std::uintptr_t& sp);

// The absolute path of the running program's file, "" when the system cannot tell.
std::string ExecutablePath();

}  // namespace hux::prof
