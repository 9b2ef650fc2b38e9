#include "cloud/aws/imds.h"

#include <chrono>

#include <nlohmann/json.hpp>

#include "cloud/aws/time_format.h"
#include "net/dial.h"
#include "net/transport.h"
#include "runtime/failure.h"
#include "text/json_reader.h"

namespace hux::aws {

namespace {

using namespace std::chrono_literals;

// The link-local address every EC2 instance reaches its metadata service at.
constexpr const char* kDefaultEndpoint = "http://169.254.169.254";
constexpr const char* kTokenTtlSeconds = "21600";
constexpr auto kTokenReuse = 21600s - 60s;

std::string str(const nlohmann::json& j, const char* key) {
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : std::string();
}

bool truthy(const std::string& v) {
  return v == "true" || v == "TRUE" || v == "True" || v == "1";
}

}  // namespace

std::shared_ptr<net::HttpClient> NewImdsHttpClient(runtime::Clock& clock) {
  net::TransportOptions o;
  o.limits.dialTimeout = 3s;
  o.limits.tlsHandshakeTimeout = 3s;
  o.limits.responseHeaderTimeout = 5s;
  o.limits.maxResponseBodyBytes = 1 << 20;
  o.dialer = std::make_shared<net::TimeoutCapableDialer>(clock, 3s);
  o.requestTimeout = 5s;
  // o.proxy stays empty: metadata is link-local and never goes through a proxy.
  auto t = net::Transport::Create(std::move(o), clock);
  if (!t) {
    throw runtime::Panic("instance metadata transport: " + t.Err().Message());
  }
  return *t;
}

ImdsClient::ImdsClient(Environment& env, net::HttpClient& http) : env_(env), http_(http) {
  endpoint_ = env.Get("AWS_EC2_METADATA_SERVICE_ENDPOINT");
  if (endpoint_.empty()) {
    endpoint_ = kDefaultEndpoint;
  }
  while (!endpoint_.empty() && endpoint_.back() == '/') {
    endpoint_.pop_back();
  }
  disabled_ = truthy(env.Get("AWS_EC2_METADATA_DISABLED"));
}

runtime::Result<std::string> ImdsClient::token(bool renew) {
  std::lock_guard<std::mutex> lock(mu_);
  if (v1Only_) {
    return std::string();
  }
  const runtime::MonoTime now = env_.clock.Monotonic();
  if (!renew && !token_.empty() && now < tokenUntil_) {
    return token_;
  }
  net::HttpRequest req;
  req.method = "PUT";
  req.url = endpoint_ + "/latest/api/token";
  req.headers.push_back({"X-aws-ec2-metadata-token-ttl-seconds", kTokenTtlSeconds});
  auto resp = http_.Do(req);
  if (!resp) {
    return resp.Err();
  }
  if (resp->status == 404 || resp->status == 405) {
    // An IMDSv1-only service (or a stub of one): go on without tokens.
    v1Only_ = true;
    return std::string();
  }
  if (resp->status != 200 || resp->body.empty()) {
    return runtime::Error("EC2 metadata token: HTTP " + std::to_string(resp->status));
  }
  token_ = resp->body;
  tokenUntil_ = now + kTokenReuse;
  return token_;
}

runtime::Result<std::string> ImdsClient::get(const std::string& path) {
  if (disabled_) {
    return runtime::Error("EC2 metadata disabled by AWS_EC2_METADATA_DISABLED");
  }
  for (int attempt = 0;; ++attempt) {
    auto tok = token(attempt > 0);
    if (!tok) {
      return tok.Err();
    }
    net::HttpRequest req;
    req.method = "GET";
    req.url = endpoint_ + "/latest/" + path;
    if (!tok->empty()) {
      req.headers.push_back({"X-aws-ec2-metadata-token", *tok});
    }
    auto resp = http_.Do(req);
    if (!resp) {
      return resp.Err();
    }
    if (resp->status == 401 && attempt == 0) {
      continue;  // the token expired early (service restart): one fresh try
    }
    if (resp->status != 200) {
      return runtime::Error("EC2 metadata " + path + ": HTTP " + std::to_string(resp->status));
    }
    return std::move(resp->body);
  }
}

runtime::Result<std::string> ImdsClient::GetMetadata(const std::string& path) {
  return get("meta-data/" + path);
}

runtime::Result<std::string> ImdsClient::GetDynamicData(const std::string& path) {
  return get("dynamic/" + path);
}

bool ImdsClient::Available() { return GetMetadata("instance-id").Ok(); }

runtime::Result<InstanceIdentityDocument> ImdsClient::GetInstanceIdentityDocument() {
  auto body = GetDynamicData("instance-identity/document");
  if (!body) {
    return body.Err();
  }
  nlohmann::json j;
  if (runtime::Status st = text::ReadJson(*body, j); !st) {
    return runtime::Error("EC2 instance identity document: " + st.Err().Message());
  }
  if (!j.is_object()) {
    return runtime::Error("EC2 instance identity document: not a JSON object");
  }
  InstanceIdentityDocument d;
  d.AvailabilityZone = str(j, "availabilityZone");
  d.PrivateIP = str(j, "privateIp");
  d.Version = str(j, "version");
  d.Region = str(j, "region");
  d.InstanceID = str(j, "instanceId");
  d.InstanceType = str(j, "instanceType");
  d.AccountID = str(j, "accountId");
  d.PendingTime = str(j, "pendingTime");
  d.ImageID = str(j, "imageId");
  d.KernelID = str(j, "kernelId");
  d.RamdiskID = str(j, "ramdiskId");
  d.Architecture = str(j, "architecture");
  return d;
}

runtime::Result<std::string> ImdsClient::Region() {
  auto zone = GetMetadata("placement/availability-zone");
  if (!zone) {
    return zone.Err();
  }
  std::string z = *zone;
  if (z.empty()) {
    return z;
  }
  z.pop_back();
  return z;
}

runtime::Result<EC2IAMInfo> ImdsClient::IAMInfo() {
  auto body = GetMetadata("iam/info");
  if (!body) {
    return body.Err();
  }
  nlohmann::json j;
  if (runtime::Status st = text::ReadJson(*body, j); !st) {
    return runtime::Error("EC2 iam/info: " + st.Err().Message());
  }
  if (!j.is_object()) {
    return runtime::Error("EC2 iam/info: not a JSON object");
  }
  EC2IAMInfo info{str(j, "Code"), str(j, "LastUpdated"), str(j, "InstanceProfileArn"),
                  str(j, "InstanceProfileId")};
  if (info.Code != "Success") {
    return runtime::Error("EC2 iam/info: code " + info.Code);
  }
  return info;
}

runtime::Result<Credentials> ImdsClient::RoleCredentials() {
  auto roles = GetMetadata("iam/security-credentials/");
  if (!roles) {
    return roles.Err();
  }
  std::string role = roles->substr(0, roles->find('\n'));
  if (role.empty()) {
    return runtime::Error("EC2 instance has no IAM role");
  }
  auto body = GetMetadata("iam/security-credentials/" + role);
  if (!body) {
    return body.Err();
  }
  // The body holds the keys: its text never goes into an error.
  nlohmann::json j;
  // A "Code" other than Success means the role's keys are not ready; moto leaves it out.
  if (!text::ReadJson(*body, j) || !j.is_object() || (j.contains("Code") && str(j, "Code") != "Success")) {
    return runtime::Error("EC2 role " + role + ": no usable credentials in the answer");
  }
  Credentials c{str(j, "AccessKeyId"), str(j, "SecretAccessKey"), str(j, "Token"), std::nullopt,
                "instance role"};
  if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
    return runtime::Error("EC2 role " + role + ": no usable credentials in the answer");
  }
  if (auto exp = ParseIso8601(str(j, "Expiration"))) {
    c.Expires = *exp;
  }
  return c;
}

}  // namespace hux::aws
