#pragma once

// The watchdog of a process that has decided to end: once armed, the process ends with the
// armed status after the delay, whatever the code on the way out is blocked in (a log line
// to a full pipe, a syslog service that stopped reading, a stuck file system). It is a
// kernel timer and a signal handler that only calls _exit, so arming it needs no thread and
// no memory: the failure being reported may well be that the process ran out of both.
//
//   runtime::StartExitWatchdog(1);   // then write the fatal line, then exit(1)

#include <chrono>

namespace hux::runtime {

// How long a fatal exit may take before its watchdog ends the process.
inline constexpr std::chrono::milliseconds kExitWatchdogDelay{5000};

// Arms the watchdog: after `delay` (kExitWatchdogDelay unless shortened for tests) the
// process ends with `status`. A later call re-arms it with its own status and delay.
void StartExitWatchdog(int status);
void StartExitWatchdog(int status, std::chrono::milliseconds delay);

// Test seam: the delay StartExitWatchdog(status) uses.
void SetExitWatchdogDelayForTest(std::chrono::milliseconds delay);

}  // namespace hux::runtime
