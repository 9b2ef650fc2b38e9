#pragma once

// Whole-second time stamps (ts::Ts, declared in sample.h): unsigned 32-bit seconds since
// the Unix epoch, UTC. Every operation wraps modulo 2^32, as the wire's 4-byte field does.

#include <cstdint>

#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::ts {

// The clock's wall time in whole seconds, truncated to 32 bits.
Ts Now(runtime::Clock& clock);
// That time's whole seconds since the epoch (rounded toward minus infinity for times before
// it), truncated to 32 bits. Collectors stamp samples with their tick this way.
Ts FromTime(runtime::WallTime t);
// The UTC time point at that second.
runtime::WallTime Time(Ts t);

inline Ts Add(Ts t, Ts d) { return static_cast<Ts>(t + d); }
inline Ts Sub(Ts t, Ts d) { return static_cast<Ts>(t - d); }

// The period p must be positive in these four (a zero period is a caller error; it is
// treated as 1 so that it cannot divide by zero).
Ts Floor(Ts t, Ts p);
Ts Ceil(Ts t, Ts p);
// A fixed pseudo-random second in [t, t + p) that depends only on t and the salt: the MD5
// digest of (t + salt) as 4 big-endian bytes, its first 4 bytes read big-endian, mod p.
// Every process that computes it from the same inputs picks the same second.
Ts RandomlyWithinNext(Ts t, Ts p);
Ts RandomlyWithinNext(Ts t, Ts p, std::uint32_t salt);
// RandomlyWithinNext applied to the start of the period that contains t.
Ts RandomlyWithin(Ts t, Ts p);
Ts RandomlyWithin(Ts t, Ts p, std::uint32_t salt);

// Midnight UTC of the day before / after t's day.
Ts Yesterday(Ts t);
Ts Tomorrow(Ts t);

}  // namespace hux::ts
