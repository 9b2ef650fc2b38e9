#pragma once

#include <cstdint>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// Where tasks wait on the runtime's channels, selects and latches (the block profile), and
// where they find the runtime's mutexes held (the mutex profile). Both listen through the
// runtime's wait hooks, which cost one relaxed atomic load on a wait while they are off.
// Counts build up from the moment a rate is set and are dropped when it is set to 0.

// The block profile's sampling rate: a wait of at least `ns` nanoseconds is always
// recorded, a shorter one with a chance of its length over `ns`. 0 turns it off. Returns
// the previous rate.
std::int64_t SetBlockProfileRate(std::int64_t ns);
// One contention event in `fraction` is recorded (values scaled back up). 0 turns it off.
// Returns the previous fraction.
std::int64_t SetMutexProfileFraction(std::int64_t fraction);

// The profiles so far, gzip-compressed: sample types contentions/count and delay/nanoseconds.
runtime::Result<std::string> WriteBlockProfile(runtime::Clock& clock);
runtime::Result<std::string> WriteMutexProfile(runtime::Clock& clock);

}  // namespace hux::prof
