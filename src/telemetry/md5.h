#pragma once

// MD5 through OpenSSL's libcrypto, for the few places that need a stable digest of a text
// (identifiers and pseudo-random placement, never security).

#include <array>
#include <cstdint>
#include <string_view>

namespace hux::telemetry {

using Md5Digest = std::array<std::uint8_t, 16>;

Md5Digest Md5(std::string_view data);

}  // namespace hux::telemetry
