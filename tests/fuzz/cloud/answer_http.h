#pragma once

// An HTTP client whose every answer is the next piece of the fuzz input (pieces end at a
// zero byte), status 200, so code that parses what a service sends can be reached through
// its own client with no seam. A PUT (the metadata token) gets a fixed token.

#include <string>

#include "../fuzz_input.h"
#include "net/http_client.h"

namespace hux::fuzz {

class AnswerHttp final : public net::HttpClient {
 public:
  explicit AnswerHttp(Input& in) : in_(in) {}
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch*) override {
    net::HttpResponse res;
    res.status = 200;
    res.reason = "OK";
    if (req.method == "PUT") {
      res.body = "token";
      return res;
    }
    if (in_.Empty()) {
      return runtime::Error("connection refused");
    }
    res.body = std::string(in_.Until('\0'));
    return res;
  }

 private:
  Input& in_;
};

}  // namespace hux::fuzz
