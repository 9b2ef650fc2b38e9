#include "cloud/aws/service.h"

#include <nlohmann/json.hpp>
#include <pugixml.hpp>

#include "cloud/aws/sigv4.h"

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

// Sends a signed (or, without credentials, unsigned) request and turns an error answer
// into an error. Errors never carry the secret parts of the keys.
runtime::Result<std::string> send(Environment& env, const ServiceInfo& service,
                                  const std::string& region, const Credentials* creds,
                                  net::HttpRequest req, const std::string& what) {
  if (creds != nullptr) {
    if (auto st = SignV4(req, *creds, region, service.signingName, env.clock.Now()); !st) {
      return st.Err();
    }
  }
  auto resp = env.http.Do(req);
  auto fail = [&](const std::string& text) {
    std::string message = what + ": " + text;
    return runtime::Error(creds != nullptr ? RedactSecrets(std::move(message), *creds) : message);
  };
  if (!resp) {
    return fail(resp.Err().Message());
  }
  if (resp->status < 200 || resp->status > 299) {
    return fail(ServiceError(resp->status, resp->body, requestIdOf(*resp)).Message());
  }
  return std::move(resp->body);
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
  std::string code;
  std::string message;
  std::string id = requestId;
  if (!body.empty() && (body[0] == '{' || body[0] == '[')) {
    nlohmann::json j = nlohmann::json::parse(body, nullptr, false);
    if (j.is_object()) {
      for (const char* key : {"__type", "code", "Code"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
          code = it->get<std::string>();
          break;
        }
      }
      if (auto hash = code.rfind('#'); hash != std::string::npos) {
        code.erase(0, hash + 1);
      }
      for (const char* key : {"message", "Message", "errorMessage"}) {
        if (auto it = j.find(key); it != j.end() && it->is_string()) {
          message = it->get<std::string>();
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
      code = err.child_value("Code");
      message = err.child_value("Message");
      if (id.empty()) {
        id = root.child_value("RequestId");
        if (id.empty()) {
          id = root.child_value("RequestID");
        }
      }
    }
  }
  if (code.empty()) {
    code = "HTTP " + std::to_string(status);
  }
  std::string text = code;
  if (!message.empty()) {
    text += ": " + message;
  }
  text += " (status code: " + std::to_string(status);
  if (!id.empty()) {
    text += ", request id: " + id;
  }
  return runtime::Error(text + ")");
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
  return send(env, service, region, creds, std::move(req),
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
  return send(env, service, region, &creds, std::move(req),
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
