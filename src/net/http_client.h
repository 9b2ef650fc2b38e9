#pragma once

// The process-wide HTTP client that every request of the agent goes through. (Owned by the
// net subsystem, which implements it over our dialers, TLS and proxies.)

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "text/text.h"

namespace hux::net {

struct HttpHeader {
  std::string name;
  std::string value;
};

// The first value of the header `name` (names compare case-insensitively), "" when absent.
// Inline: the API library reads answers through this interface without linking the
// network library.
inline std::string HeaderValue(const std::vector<HttpHeader>& headers, std::string_view name) {
  for (const auto& h : headers) {
    if (text::EqualFold(h.name, name)) {
      return h.value;
    }
  }
  return "";
}

struct HttpRequest {
  std::string method;  // "GET", "POST", ...
  std::string url;     // absolute: https://host[:port]/path?query
  std::vector<HttpHeader> headers;
  std::string body;
  // Whole-request time limit; zero means the transport's own limits only.
  runtime::Duration timeout{0};
  // When set, the response body (gzip already decoded) is handed over piece by piece as it
  // is read instead of being collected in HttpResponse::body, which then stays empty; the
  // transport's size caps still apply. Called on the requesting task only, within Do.
  std::function<void(std::string_view piece)> bodySink;
};

struct HttpResponse {
  int status = 0;
  std::string reason;
  std::vector<HttpHeader> headers;
  std::string body;  // gzip answers are already decoded
  // The first header of that name (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
};

class HttpClient {
 public:
  virtual ~HttpClient() = default;
  // Performs one request, no redirects followed. `cancel`, when given and closed, aborts
  // the request with an error. Thread-safe.
  virtual runtime::Result<HttpResponse> Do(const HttpRequest& req,
                                           runtime::Latch* cancel = nullptr) = 0;
};

}  // namespace hux::net
