#pragma once

// Stable identifiers derived from a text.

#include <cstdint>
#include <string_view>

namespace hux::telemetry::ident {

// The first 8 bytes of the MD5 digest of s, read big-endian.
std::uint64_t IDFromString(std::string_view s);

}  // namespace hux::telemetry::ident

namespace hux::ident {
using telemetry::ident::IDFromString;
}  // namespace hux::ident
