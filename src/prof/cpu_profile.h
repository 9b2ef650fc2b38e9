#pragma once

#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// CPU profiling of the whole process: the profiling timer (setitimer ITIMER_PROF, which
// counts the process's CPU time, user and system, over all threads) raises SIGPROF 100
// times per CPU second; the handler takes the interrupted thread's stack by its frame
// pointers and counts it in a fixed table allocated when profiling starts, so it never
// allocates, locks or calls anything that is not async-signal-safe. One profile at a
// time; the handler stays installed once installed, since a SIGPROF still on its way
// after the timer stops must not meet the default action (ending the process).

inline constexpr int kCpuHz = 100;

// Starts profiling. Fails when a CPU profile is already running or the timer cannot be set.
runtime::Status StartCpuProfile(runtime::Clock& clock);
// Stops profiling and returns the profile of the time since the start, gzip-compressed.
runtime::Result<std::string> StopCpuProfile();

}  // namespace hux::prof
