// URLs from the command line, configuration files and the environment: the API's, the
// aggregators' and proxies' (whose passwords are pasted as they are): parsed or refused,
// and shown with the user information hidden.

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>

#include "net/url.h"
#include "text/text.h"

using namespace hux;

namespace {

void use(const runtime::Result<net::Url>& u) {
  if (!u) {
    (void)u.Err().Message();
    return;
  }
  (void)u->Hostname();
  (void)u->Port();
  (void)u->RequestUri();
  (void)u->Redacted();
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::string_view raw(reinterpret_cast<const char*>(data), size);
  use(net::Url::Parse(raw));
  use(net::Url::ParseProxy(raw));
  (void)text::MaskUriUserinfo(raw);
  return 0;
}
