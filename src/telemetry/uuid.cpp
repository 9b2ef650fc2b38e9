#include "telemetry/uuid.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

namespace hux::telemetry::uuid {

std::string Rand(std::size_t n) {
  std::vector<unsigned char> bytes(n, 0);
  // getentropy(3) (Linux and FreeBSD) reads the kernel's random source, at most 256 bytes a
  // call. A failure leaves the bytes as they are: an identifier is still produced.
  for (std::size_t off = 0; off < n;) {
    std::size_t chunk = std::min<std::size_t>(256, n - off);
    if (getentropy(bytes.data() + off, chunk) != 0) {
      break;
    }
    off += chunk;
  }
  static constexpr char kHex[] = "0123456789abcdef";
  std::string out;
  out.reserve(2 * n);
  for (unsigned char b : bytes) {
    out.push_back(kHex[b >> 4]);
    out.push_back(kHex[b & 0xf]);
  }
  return out;
}

}  // namespace hux::telemetry::uuid
