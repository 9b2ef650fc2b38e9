#include "telemetry/ident.h"

#include "telemetry/md5.h"

namespace hux::telemetry::ident {

std::uint64_t IDFromString(std::string_view s) {
  Md5Digest d = Md5(s);
  std::uint64_t v = 0;
  for (int i = 0; i < 8; ++i) {
    v = (v << 8) | d[static_cast<size_t>(i)];
  }
  return v;
}

}  // namespace hux::telemetry::ident
