/*
 * Judges whether a datagram's size fits its encoding, and rewrites text as printable ASCII.
 */
#include "datagram_checks.h"

#include <cstdio>

namespace hux::aggrlisten {

std::string SizeNoSenderWrites(aggregator::Encoding encoding, std::size_t bytes) {
  using aggregator::kMaxDatagramSize;
  if (encoding == aggregator::Encoding::kBinary) {
    if (bytes > kMaxDatagramSize) {
      return "over " + std::to_string(kMaxDatagramSize) + " bytes, which no binary sender writes";
    }
    return "";
  }
  // A size equal to the sum still passes; only one byte more is reported.
  if (bytes > kMaxDatagramSize + kMaxPlainLine) {
    return "over " + std::to_string(kMaxDatagramSize) + " bytes and a last line of at most " +
           std::to_string(kMaxPlainLine) + ", which no plain sender writes";
  }
  return "";
}

std::string EscapeForTerminal(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (const char ch : s) {
    // As a negative char, 0xE9 would widen to ffffffe9 and be cut to \xff.
    const auto c = static_cast<unsigned char>(ch);
    if (c < 0x20 || c >= 0x7f || c == '\\') {
      // Room for four characters and the terminator; a newline gives \x0a.
      char hex[5];
      std::snprintf(hex, sizeof hex, "\\x%02x", c);
      out += hex;
    } else {
      out.push_back(ch);
    }
  }
  return out;
}

}  // namespace hux::aggrlisten
