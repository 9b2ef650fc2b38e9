#pragma once

// What every endpoint operation of the API client returns beside its decoded result.

#include <cstdint>
#include <map>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "net/http_client.h"
#include "runtime/result.h"

namespace hux::api {

// The service's answer to one request. Its body has already been read (decoded into the
// operation's result or drained) when a caller gets it, so only the head remains.
struct ApiResponse {
  std::string Status;  // code and reason phrase: "200 OK"
  int StatusCode = 0;
  std::vector<net::HttpHeader> Headers;
  // Declared length of the response body; -1 when unknown.
  std::int64_t ContentLength = -1;
  std::string Method;  // of the request
  std::string Url;     // of the request, without credentials

  // The first value of the header `name` (case-insensitive), "" when absent.
  std::string Header(std::string_view name) const;
  // The redirect target ("Location"), "" when absent.
  std::string Location() const { return Header("Location"); }
  // Every header whose canonical name contains "X-Hux-Meta-", keyed by the name with that
  // first occurrence removed, mapped to the header's first value.
  std::map<std::string, std::string> Meta() const;
};

// The outcome of an operation without a decoded result: the response (absent when none
// arrived) and the error (absent on success). A response may come with an error (a status
// above 299, a refused redirect, an undecodable body).
struct ApiResult {
  std::optional<ApiResponse> Response;
  std::optional<runtime::Error> Err;

  bool Ok() const { return !Err.has_value(); }
  // The status code of the response, 0 when none arrived.
  int StatusCode() const { return Response ? Response->StatusCode : 0; }
};

// The outcome of an operation with a decoded result. `Value` holds what was decoded, also
// when an error came with the response (a 404 with a JSON body still fills it).
template <class T>
struct ApiResultOf : ApiResult {
  T Value{};
};

}  // namespace hux::api
