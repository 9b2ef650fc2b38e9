#include "telemetry/uuid.h"

#include <unistd.h>

#include <algorithm>
#include <vector>

#include "text/text.h"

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
  return text::HexEncode({reinterpret_cast<const char*>(bytes.data()), bytes.size()});
}

}  // namespace hux::telemetry::uuid
