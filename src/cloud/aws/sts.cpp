#include "cloud/aws/sts.h"

#include <utility>

#include <pugixml.hpp>

#include "cloud/aws/service.h"
#include "cloud/aws/time_format.h"

namespace hux::aws {

runtime::Result<Credentials> ParseAssumeRoleWithWebIdentity(const std::string& xml) {
  pugi::xml_document doc;
  if (!doc.load_buffer(xml.data(), xml.size())) {
    return runtime::Error("sts AssumeRoleWithWebIdentity: answer is not XML");
  }
  pugi::xml_node c = doc.document_element()
                         .child("AssumeRoleWithWebIdentityResult")
                         .child("Credentials");
  Credentials out{c.child_value("AccessKeyId"), c.child_value("SecretAccessKey"),
                  c.child_value("SessionToken"), ParseIso8601(c.child_value("Expiration")),
                  "web identity"};
  if (out.AccessKeyID.empty() || out.SecretAccessKey.empty()) {
    return runtime::Error("sts AssumeRoleWithWebIdentity: answer holds no credentials");
  }
  return out;
}

runtime::Result<Credentials> AssumeRoleWithWebIdentity(Environment& env,
                                                       const std::string& tokenFile,
                                                       const std::string& roleArn,
                                                       const std::string& sessionName) {
  // STS takes a token of at most 20,000 characters; a file far larger is no token.
  constexpr std::size_t kMaxTokenFileBytes = 64 << 10;
  auto file = ReadOperatorFile(tokenFile, kMaxTokenFileBytes);
  if (!file) {
    return file.Err();
  }
  std::string token = std::move(file).Value();
  while (!token.empty() && (token.back() == '\n' || token.back() == '\r')) {
    token.pop_back();
  }
  std::string region = env.Get("AWS_REGION");
  if (region.empty()) {
    region = env.Get("AWS_DEFAULT_REGION");
  }
  if (region.empty()) {
    region = "us-east-1";
  }
  auto body = QueryCall(env, kSts, region, nullptr, "AssumeRoleWithWebIdentity",
                        {{"RoleArn", roleArn},
                         {"RoleSessionName", sessionName.empty() ? "hux-os-metrics" : sessionName},
                         {"WebIdentityToken", token}});
  if (!body) {
    return body.Err();
  }
  return ParseAssumeRoleWithWebIdentity(*body);
}

}  // namespace hux::aws
