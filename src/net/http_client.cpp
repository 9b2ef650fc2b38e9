#include "net/http_client.h"

namespace hux::net {

std::string HttpResponse::Header(std::string_view name) const { return HeaderValue(headers, name); }

}  // namespace hux::net
