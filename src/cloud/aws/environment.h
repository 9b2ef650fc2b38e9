#pragma once

// What the AWS layer reads of its surroundings, injected so tests give their own: the
// environment variables, the clock, the HTTP client for the services (the process-wide
// transport, proxies honoured) and the one for instance metadata (direct, short limits).

#include <functional>
#include <string>

#include "net/http_client.h"
#include "runtime/clock.h"

namespace hux::aws {

struct Environment {
  // One variable, "" when unset.
  std::function<std::string(const std::string&)> getenv;
  // Sets a variable of the process; 0 or an errno value.
  std::function<int(const std::string&, const std::string&)> setenv;
  runtime::Clock& clock;
  net::HttpClient& http;
  // Instance metadata only (NewImdsHttpClient in production).
  net::HttpClient& imdsHttp;
  // Lines of the plain default logger (standard error, date and time first).
  std::function<void(const std::string&)> stdlog;

  std::string Get(const std::string& name) const { return getenv ? getenv(name) : ""; }
};

}  // namespace hux::aws
