#pragma once

// The EC2 instance metadata service, spoken IMDSv2: a session token from PUT
// /latest/api/token, then GETs that carry it. The endpoint comes from
// AWS_EC2_METADATA_SERVICE_ENDPOINT (else the link-local default), AWS_EC2_METADATA_DISABLED
// turns it off. Requests never go through a proxy and are bounded by the short limits of
// NewImdsHttpClient, so a host outside EC2 learns it in seconds.

#include <memory>
#include <mutex>
#include <optional>
#include <string>

#include "cloud/aws/credentials.h"
#include "cloud/aws/environment.h"
#include "net/http_client.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::aws {

// Connect 3 s, TLS handshake 3 s, 5 s for the whole request, direct dials only.
std::shared_ptr<net::HttpClient> NewImdsHttpClient(runtime::Clock& clock);

// The instance identity document (dynamic/instance-identity/document).
struct InstanceIdentityDocument {
  std::string AvailabilityZone;
  std::string PrivateIP;
  std::string Version;
  std::string Region;
  std::string InstanceID;
  std::string InstanceType;
  std::string AccountID;
  std::string PendingTime;
  std::string ImageID;
  std::string KernelID;
  std::string RamdiskID;
  std::string Architecture;
};

// meta-data/iam/info.
struct EC2IAMInfo {
  std::string Code;
  std::string LastUpdated;
  std::string InstanceProfileArn;
  std::string InstanceProfileID;
};

class ImdsClient {
 public:
  // `http` is the metadata client (NewImdsHttpClient in production).
  ImdsClient(Environment& env, net::HttpClient& http);

  // Errors: "EC2 metadata disabled by AWS_EC2_METADATA_DISABLED", the transport's error, or
  // "EC2 metadata <path>: HTTP <code>".
  runtime::Result<std::string> GetMetadata(const std::string& path);
  runtime::Result<std::string> GetDynamicData(const std::string& path);
  // True when meta-data/instance-id answers.
  bool Available();
  runtime::Result<InstanceIdentityDocument> GetInstanceIdentityDocument();
  // The region of the availability zone (its last letter dropped).
  runtime::Result<std::string> Region();
  runtime::Result<EC2IAMInfo> IAMInfo();
  // The instance role's temporary keys (iam/security-credentials/<role>).
  runtime::Result<Credentials> RoleCredentials();

  const std::string& Endpoint() const { return endpoint_; }

 private:
  runtime::Result<std::string> get(const std::string& path);
  runtime::Result<std::string> token(bool renew);
  Environment& env_;
  net::HttpClient& http_;
  std::string endpoint_;
  bool disabled_ = false;
  std::mutex mu_;
  std::string token_;
  runtime::MonoTime tokenUntil_{};
  bool v1Only_ = false;  // the service offers no tokens (IMDSv1 only)
};

}  // namespace hux::aws
