#pragma once

// What hux-aggr-listen checks about a datagram beyond decoding it, and how it shows peer
// bytes: anyone on the host can send to the aggregator's port.

#include <cstddef>
#include <string>
#include <string_view>

#include "aggregator/binary_encoding.h"
#include "aggregator/decoder.h"

namespace hux::aggrlisten {

// The longest line the plain sender writes: a 64-bit host (20 digits), a name no longer
// than the binary encoding can carry, the longest plain decimal of a double (327
// characters: "-0." and 323 zeros before the 1 digit of -5e-324, or 307 zeros before the
// 17 digits of a number just above the smallest normal one) with "us" after a duration,
// the type letter, and the three blanks between.
inline constexpr std::size_t kMaxPlainValueText = 327 + 2;
inline constexpr std::size_t kMaxPlainLine =
    20 + 1 + aggregator::kMaxBinaryNameLength + 1 + kMaxPlainValueText + 1 + 1;

// Why none of our senders writes a datagram of this encoding and size, or "" when one can:
// binary datagrams are at most kMaxDatagramSize bytes; a plain one is cut once it reaches
// kMaxDatagramSize bytes, so it holds fewer than that before its last line. A size past
// these means a sender grew its datagrams, or the datagram is not ours.
std::string SizeNoSenderWrites(aggregator::Encoding encoding, std::size_t bytes);

// `s` fit for a terminal: bytes outside printable ASCII, and the backslash, as \xHH (as the
// --top view shows names), so peer bytes can neither move the cursor nor forge a line.
std::string EscapeForTerminal(std::string_view s);

}  // namespace hux::aggrlisten
