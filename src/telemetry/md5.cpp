#include "telemetry/md5.h"

#include <openssl/evp.h>

#include "runtime/failure.h"

namespace hux::telemetry {

Md5Digest Md5(std::string_view data) {
  Md5Digest out{};
  unsigned int len = 0;
  if (EVP_Digest(data.data(), data.size(), out.data(), &len, EVP_md5(), nullptr) != 1 ||
      len != out.size()) {
    // Only a libcrypto without MD5 (a FIPS-only build) gets here.
    throw runtime::Panic("md5: digest not available from libcrypto");
  }
  return out;
}

}  // namespace hux::telemetry
