#pragma once

// Random identifiers (event and fault ids).

#include <cstddef>
#include <string>

namespace hux::telemetry::uuid {

// n bytes (16 by default) from the operating system's secure random source, as 2n
// lower-case hexadecimal characters.
std::string Rand(std::size_t n = 16);

}  // namespace hux::telemetry::uuid

namespace hux::uuid {
using telemetry::uuid::Rand;
}  // namespace hux::uuid
