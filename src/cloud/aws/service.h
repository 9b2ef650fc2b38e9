#pragma once

// The calls of the AWS services this agent uses, on the project's HTTP transport: endpoint
// choice, SigV4 signing, and AWS's error answers turned into errors that carry the service's
// code and message. Two protocols: JSON 1.1 (SSM) and Query with XML answers (CloudWatch,
// EC2, STS).

#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "cloud/aws/credentials.h"
#include "cloud/aws/environment.h"
#include "cloud/aws/imds.h"
#include "runtime/result.h"

namespace hux::aws {

struct ServiceInfo {
  const char* id;              // AWS_ENDPOINT_URL_<id>
  const char* endpointPrefix;  // https://<prefix>.<region>.amazonaws.com
  const char* signingName;     // the credential scope's service
  const char* apiVersion;      // Query protocol "Version"
};
inline constexpr ServiceInfo kSsm{"SSM", "ssm", "ssm", ""};
inline constexpr ServiceInfo kCloudWatch{"CLOUDWATCH", "monitoring", "monitoring", "2010-08-01"};
inline constexpr ServiceInfo kEc2{"EC2", "ec2", "ec2", "2016-11-15"};
inline constexpr ServiceInfo kSts{"STS", "sts", "sts", "2011-06-15"};

// AWS_ENDPOINT_URL_<SERVICE>, then AWS_ENDPOINT_URL, else the regional endpoint (the
// amazonaws.com.cn domain for the cn- regions). No trailing "/".
std::string ResolveEndpoint(const Environment& env, const ServiceInfo& service,
                            const std::string& region);

// An error answer of a service: "<Code>: <Message> (status code: <n>, request id: <id>)",
// from the JSON form ({"__type": "...#Code", "message": ...}), the Query XML form
// (<ErrorResponse><Error><Code>) or EC2's (<Response><Errors><Error><Code>).
runtime::Error ServiceError(int status, const std::string& body, const std::string& requestId);

// Retries as the SDKs' default ("standard") mode makes them: at most kMaxAttempts attempts
// of a request, another only after a failure that may pass (no answer at all, a throttling
// or transient error code, status 500, 502, 503 or 504), each after a wait drawn at random
// between 0 and 1 s, 2 s, 4 s, ... (at most 20 s). A refusal (bad keys, no permission, a bad
// request) is final at once.
inline constexpr int kMaxAttempts = 3;
// Whether an error answer with this status and service code is worth another attempt.
bool RetryableAnswer(int status, const std::string& code);
// The wait before the `retry`th retry (1 for the first), for `random01` in [0, 1).
runtime::Duration RetryDelay(int retry, double random01);

// One Query request (POST, form-encoded Action, Version and `params`) to `service`; the XML
// answer's text. Signed with `creds` unless absent (STS's web identity call is unsigned).
runtime::Result<std::string> QueryCall(Environment& env, const ServiceInfo& service,
                                       const std::string& region, const Credentials* creds,
                                       const std::string& action,
                                       const std::vector<std::pair<std::string, std::string>>& params);

// One JSON 1.1 request ("X-Amz-Target: <target>") to `service`; the answer's body.
runtime::Result<std::string> JsonCall(Environment& env, const ServiceInfo& service,
                                      const std::string& region, const Credentials& creds,
                                      const std::string& target, const std::string& body);

// A region and the credential chain, as the SDKs' default session. Thread-safe.
class Session {
 public:
  // `region` empty: ResolveRegion (its error is the session's).
  static runtime::Result<std::unique_ptr<Session>> New(Environment& env,
                                                       const std::string& region = "");

  const std::string& Region() const { return region_; }
  Environment& Env() { return env_; }
  ImdsClient& Imds() { return imds_; }
  CredentialChain& Chain() { return chain_; }

  runtime::Result<std::string> Query(const ServiceInfo& service, const std::string& action,
                                     const std::vector<std::pair<std::string, std::string>>& params);
  runtime::Result<std::string> Json(const ServiceInfo& service, const std::string& target,
                                    const std::string& body);

 private:
  explicit Session(Environment& env);
  Environment& env_;
  ImdsClient imds_;
  CredentialChain chain_;
  std::string region_;
};

}  // namespace hux::aws
