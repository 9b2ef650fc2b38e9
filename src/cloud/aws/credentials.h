#pragma once

// AWS credentials and where they come from. The secret parts never leave this layer in text
// form: nothing here prints them, and error texts name sources and causes only.

#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "cloud/aws/environment.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::aws {

struct Credentials {
  std::string AccessKeyID;
  std::string SecretAccessKey;
  std::string SessionToken;             // "" when the keys are long-term
  std::optional<runtime::WallTime> Expires;  // absent: never
  std::string Source;                   // "environment", "shared files", ... (for diagnostics)
};

// Replaces every occurrence of the secret parts of `c` in `text` (an error text from a peer
// may echo a canonical request, session token included).
std::string RedactSecrets(std::string text, const Credentials& c);

class ImdsClient;

// The SDKs' default chain, in their order: the environment (AWS_ACCESS_KEY_ID or
// AWS_ACCESS_KEY, AWS_SECRET_ACCESS_KEY or AWS_SECRET_KEY, AWS_SESSION_TOKEN), the shared
// credentials and config files (AWS_SHARED_CREDENTIALS_FILE, AWS_CONFIG_FILE, AWS_PROFILE),
// web identity (AWS_WEB_IDENTITY_TOKEN_FILE + AWS_ROLE_ARN through STS), and the instance
// role from instance metadata. The first source that yields keys wins; the result is kept
// until five minutes before it expires. Thread-safe.
class CredentialChain {
 public:
  CredentialChain(Environment& env, ImdsClient& imds) : env_(env), imds_(imds) {}
  // On failure the error names every source tried and why it gave nothing.
  runtime::Result<Credentials> Get();

 private:
  runtime::Result<Credentials> resolve();
  Environment& env_;
  ImdsClient& imds_;
  std::mutex mu_;
  std::optional<Credentials> cached_;
};

// The region as the SDKs find it: AWS_REGION, AWS_DEFAULT_REGION, the profile's "region" in
// the config file, then instance metadata. Error "MissingRegion: ..." when none says.
runtime::Result<std::string> ResolveRegion(Environment& env, ImdsClient& imds);

// The profile the shared files are read for: AWS_PROFILE, AWS_DEFAULT_PROFILE, "default".
std::string ProfileName(const Environment& env);
// The shared files: AWS_SHARED_CREDENTIALS_FILE / AWS_CONFIG_FILE, else under $HOME/.aws.
std::string SharedCredentialsPath(const Environment& env);
std::string SharedConfigPath(const Environment& env);

// A whole file of the operator's (shared files, token files), at most `cap` bytes. A file
// that cannot be opened reads "open PATH: no such file or not readable".
runtime::Result<std::string> ReadOperatorFile(const std::string& path, std::size_t cap);

// One section of an INI-style shared file as key -> value ("" keys skipped). `section` is
// the name in brackets as written ("default", "profile prod"). Absent when the file has no
// such section; the error when the file cannot be read.
runtime::Result<std::optional<std::vector<std::pair<std::string, std::string>>>> ReadIniSection(
    const std::string& path, const std::string& section);

}  // namespace hux::aws
