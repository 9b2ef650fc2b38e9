#include "net/http_client.h"

#include <cctype>

namespace hux::net {

std::string HttpResponse::Header(std::string_view name) const {
  for (const auto& h : headers) {
    if (h.name.size() != name.size()) {
      continue;
    }
    bool same = true;
    for (size_t i = 0; i < name.size() && same; ++i) {
      same = std::tolower(static_cast<unsigned char>(h.name[i])) ==
             std::tolower(static_cast<unsigned char>(name[i]));
    }
    if (same) {
      return h.value;
    }
  }
  return "";
}

}  // namespace hux::net
