#pragma once

#include <cstdint>
#include <string>

#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::prof {

// Sampling of the agent's live memory. The program's global allocation functions (operator
// new and delete in all their forms) are replaced by ones that allocate with malloc and,
// while a sampling rate is set, record about one allocation per `rate` bytes (the distance
// to the next sample is drawn from an exponential distribution, so every byte has the same
// chance) with its stack, and forget it when it is freed. With no rate set, an allocation
// costs one relaxed atomic load beyond malloc, and a free one more.
//
// The profile holds the allocations sampled since the rate was set: alloc_objects,
// alloc_space, inuse_objects and inuse_space, each scaled up by the sampling chance of its
// average size.

// Sets the average number of bytes between samples; 0 turns sampling off and drops what
// was recorded. Returns the previous rate.
std::int64_t SetHeapSampleRate(std::int64_t bytes);

runtime::Result<std::string> WriteHeapProfile(runtime::Clock& clock);

}  // namespace hux::prof
