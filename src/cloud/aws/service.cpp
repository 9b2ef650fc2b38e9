#include "cloud/aws/service.h"

#include <algorithm>
#include <array>
#include <random>
#include <string_view>

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cloud/aws/sigv4.h"
#include "text/json_reader.h"

namespace hux::aws {

namespace {

std::string withoutTrailingSlash(std::string s) {
  while (!s.empty() && s.back() == '/') {
    s.pop_back();
  }
  return s;
}

std::string requestIdOf(const net::HttpResponse& r) {
  for (const char* name : {"x-amzn-RequestId", "x-amz-request-id", "x-amzn-requestid"}) {
    if (std::string v = r.Header(name); !v.empty()) {
      return v;
    }
  }
  return "";
}

struct ErrorAnswer {
  std::string code;
  std::string message;
  std::string requestId;
};

// The code, message and request id of an error answer, from the JSON form, the Query XML
// form or EC2's; the code is "HTTP <status>" when the answer names none.
ErrorAnswer parseErrorAnswer(int status, const std::string& body, const std::string& requestId) {
  ErrorAnswer a{"", "", requestId};
  if (!body.empty() && (body[0] == '{' || body[0] == '[')) {
    nlohmann::json j;
    if (text::ReadJson(body, j) && j.is_object()) {
      for (const char* key : {"__type", "code", "Code"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
          a.code = it->get<std::string>();
          break;
        }
      }
      if (auto hash = a.code.rfind('#'); hash != std::string::npos) {
        a.code.erase(0, hash + 1);
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
          a.message = it->get<std::string>();
          break;
        }
      }
    }
  } else if (!body.empty()) {
    pugi::xml_document doc;
    if (doc.load_buffer(body.data(), body.size())) {
      pugi::xml_node root = doc.document_element();
      pugi::xml_node err = root.child("Error");
      if (!err) {
        err = root.child("Errors").child("Error");
      }
      if (!err && std::string_view(root.name()) == "Error") {
        err = root;
      }
      a.code = err.child_value("Code");
      a.message = err.child_value("Message");
      if (a.requestId.empty()) {
        a.requestId = root.child_value("RequestId");
        if (a.requestId.empty()) {
          a.requestId = root.child_value("RequestID");
        }
      }
    }
  }
  if (a.code.empty()) {
    a.code = "HTTP " + std::to_string(status);
  }
  return a;
}

// Uniform in [0, 1), for the retry waits.
double jitter() {
  thread_local std::mt19937_64 gen{std::random_device{}()};
  return std::uniform_real_distribution<double>(0.0, 1.0)(gen);
}

// Sends a signed (or, without credentials, unsigned) request, retrying as RetryableAnswer
// says, and turns an error answer into an error. Every attempt is signed anew (the
// signature carries its time). Errors never carry the secret parts of the keys.
runtime::Result<std::string> send(Environment& env, const ServiceInfo& service,
                                  const std::string& region, const Credentials* creds,
                                  const net::HttpRequest& request, const std::string& what) {
  auto fail = [&](const std::string& text) {
    std::string message = what + ": " + text;
    return runtime::Error(creds != nullptr ? RedactSecrets(std::move(message), *creds) : message);
  };
  for (int attempt = 1;; ++attempt) {
    net::HttpRequest req = request;
    if (creds != nullptr) {
      if (auto st = SignV4(req, *creds, region, service.signingName, env.clock.Now()); !st) {
        return st.Err();
      }
    }
    auto resp = env.http.Do(req);
    std::string failure;
    bool retryable = true;  // a request that got no answer at all may pass
    if (!resp) {
      failure = resp.Err().Message();
    } else if (resp->status >= 200 && resp->status <= 299) {
      return std::move(resp->body);
    } else {
      const ErrorAnswer a = parseErrorAnswer(resp->status, resp->body, requestIdOf(*resp));
      retryable = RetryableAnswer(resp->status, a.code);
      failure = ServiceError(resp->status, resp->body, a.requestId).Message();
    }
    if (!retryable || attempt >= kMaxAttempts) {
      return fail(failure);
    }
    env.clock.SleepFor(RetryDelay(attempt, jitter()));
  }
}

}  // namespace

std::string ResolveEndpoint(const Environment& env, const ServiceInfo& service,
                            const std::string& region) {
  if (std::string v = env.Get(std::string("AWS_ENDPOINT_URL_") + service.id); !v.empty()) {
    return withoutTrailingSlash(v);
  }
  if (std::string v = env.Get("AWS_ENDPOINT_URL"); !v.empty()) {
    return withoutTrailingSlash(v);
  }
  const bool china = region.rfind("cn-", 0) == 0;
  return std::string("https://") + service.endpointPrefix + "." + region +
         (china ? ".amazonaws.com.cn" : ".amazonaws.com");
}

runtime::Error ServiceError(int status, const std::string& body, const std::string& requestId) {
  const ErrorAnswer a = parseErrorAnswer(status, body, requestId);
  std::string text = a.code;
  if (!a.message.empty()) {
    text += ": " + a.message;
  }
  text += " (status code: " + std::to_string(status);
  if (!a.requestId.empty()) {
    text += ", request id: " + a.requestId;
  }
  return runtime::Error(text + ")");
}

bool RetryableAnswer(int status, const std::string& code) {
  // The SDKs' lists: the throttling codes, the transient codes, the transient statuses.
  static constexpr std::array<std::string_view, 17> kCodes = {
      "Throttling",
      "ThrottlingException",
      "ThrottledException",
      "RequestThrottledException",
      "TooManyRequestsException",
      "ProvisionedThroughputExceededException",
      "TransactionInProgressException",
      "RequestLimitExceeded",
      "BandwidthLimitExceeded",
      "LimitExceededException",
      "RequestThrottled",
      "SlowDown",
      "PriorRequestNotComplete",
      "EC2ThrottledException",
      "RequestTimeout",
      "RequestTimeoutException",
      "IDPCommunicationError",
  };
  if (status == 500 || status == 502 || status == 503 || status == 504) {
    return true;
  }
  return std::find(kCodes.begin(), kCodes.end(), code) != kCodes.end();
}

runtime::Duration RetryDelay(int retry, double random01) {
  using namespace std::chrono_literals;
  constexpr runtime::Duration kMaxBackoff = 20s;
  runtime::Duration ceiling = 1s;
  for (int i = 1; i < retry && ceiling < kMaxBackoff; ++i) {
    ceiling *= 2;
  }
  ceiling = std::min(ceiling, kMaxBackoff);
  random01 = std::clamp(random01, 0.0, 1.0);
  return std::chrono::duration_cast<runtime::Duration>(ceiling * random01);
}

runtime::Result<std::string> QueryCall(Environment& env, const ServiceInfo& service,
                                       const std::string& region, const Credentials* creds,
                                       const std::string& action,
                                       const std::vector<std::pair<std::string, std::string>>& params) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = ResolveEndpoint(env, service, region) + "/";
  req.headers.push_back({"Content-Type", "application/x-www-form-urlencoded; charset=utf-8"});
  req.body.assign("Action=").append(UriEncode(action)).append("&Version=")
      .append(UriEncode(service.apiVersion));
  for (const auto& [k, v] : params) {
    req.body.append("&").append(UriEncode(k)).append("=").append(UriEncode(v));
  }
  return send(env, service, region, creds, req,
              std::string(service.endpointPrefix) + " " + action);
}

runtime::Result<std::string> JsonCall(Environment& env, const ServiceInfo& service,
                                      const std::string& region, const Credentials& creds,
                                      const std::string& target, const std::string& body) {
  net::HttpRequest req;
  req.method = "POST";
  req.url = ResolveEndpoint(env, service, region) + "/";
  req.headers.push_back({"Content-Type", "application/x-amz-json-1.1"});
  req.headers.push_back({"X-Amz-Target", target});
  req.body = body;
  const auto dot = target.find('.');
  return send(env, service, region, &creds, req,
              std::string(service.endpointPrefix) + " " +
                  (dot == std::string::npos ? target : target.substr(dot + 1)));
}

Session::Session(Environment& env) : env_(env), imds_(env, env.imdsHttp), chain_(env, imds_) {}

runtime::Result<std::unique_ptr<Session>> Session::New(Environment& env,
                                                       const std::string& region) {
  std::unique_ptr<Session> s(new Session(env));
  if (!region.empty()) {
    s->region_ = region;
  } else {
    auto r = ResolveRegion(env, s->imds_);
    if (!r) {
      return r.Err();
    }
    s->region_ = *r;
  }
  return s;
}

runtime::Result<std::string> Session::Query(
    const ServiceInfo& service, const std::string& action,
    const std::vector<std::pair<std::string, std::string>>& params) {
  auto creds = chain_.Get();
  if (!creds) {
    return runtime::Error(std::string(service.endpointPrefix) + " " + action + ": " +
                          creds.Err().Message());
  }
  return QueryCall(env_, service, region_, &*creds, action, params);
}

runtime::Result<std::string> Session::Json(const ServiceInfo& service, const std::string& target,
                                           const std::string& body) {
  auto creds = chain_.Get();
  if (!creds) {
    return runtime::Error(std::string(service.endpointPrefix) + " " + target + ": " +
                          creds.Err().Message());
  }
  return JsonCall(env_, service, region_, *creds, target, body);
}

}  // namespace hux::aws
