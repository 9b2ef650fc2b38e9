#include "cloud/aws/credentials.h"

#include <sstream>
#include <utility>

#include "cloud/aws/imds.h"
#include "cloud/aws/sts.h"
#include "files/read_file.h"
#include "log/log.h"
#include "text/text.h"

namespace hux::aws {

namespace {

using namespace std::chrono_literals;

// Keys that expire are fetched again this long before they do.
constexpr auto kRefreshAhead = 5min;

std::string trim(const std::string& s) {
  const auto b = s.find_first_not_of(" \t\r");
  if (b == std::string::npos) {
    return "";
  }
  const auto e = s.find_last_not_of(" \t\r");
  return s.substr(b, e - b + 1);
}

std::string lookup(const std::vector<std::pair<std::string, std::string>>& kv,
                   const std::string& key) {
  for (const auto& [k, v] : kv) {
    if (k == key) {
      return v;
    }
  }
  return "";
}

runtime::Result<Credentials> fromEnvironment(const Environment& env) {
  std::string id = env.Get("AWS_ACCESS_KEY_ID");
  if (id.empty()) {
    id = env.Get("AWS_ACCESS_KEY");
  }
  std::string secret = env.Get("AWS_SECRET_ACCESS_KEY");
  if (secret.empty()) {
    secret = env.Get("AWS_SECRET_KEY");
  }
  if (id.empty()) {
    return runtime::Error("AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set");
  }
  if (secret.empty()) {
    return runtime::Error("AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set");
  }
  return Credentials{id, secret, env.Get("AWS_SESSION_TOKEN"), std::nullopt, "environment"};
}

runtime::Result<Credentials> fromSharedFiles(const Environment& env) {
  const std::string profile = ProfileName(env);
  const std::string credsPath = SharedCredentialsPath(env);
  const std::string configPath = SharedConfigPath(env);
  std::string why;
  auto tryFile = [&](const std::string& path, const std::string& section)
      -> std::optional<Credentials> {
    auto got = ReadIniSection(path, section);
    if (!got) {
      why += (why.empty() ? "" : ", ") + got.Err().Message();
      return std::nullopt;
    }
    if (!*got) {
      why += (why.empty() ? "" : ", ") + path + " has no [" + section + "]";
      return std::nullopt;
    }
    Credentials c{lookup(**got, "aws_access_key_id"), lookup(**got, "aws_secret_access_key"),
                  lookup(**got, "aws_session_token"), std::nullopt, "shared files"};
    if (c.AccessKeyID.empty() || c.SecretAccessKey.empty()) {
      why += (why.empty() ? "" : ", ") + path + " [" + section + "] has no keys";
      return std::nullopt;
    }
    return c;
  };
  if (auto c = tryFile(credsPath, profile)) {
    return *c;
  }
  if (auto c = tryFile(configPath, profile == "default" ? profile : "profile " + profile)) {
    return *c;
  }
  return runtime::Error("profile \"" + profile + "\": " + why);
}

}  // namespace

std::string RedactSecrets(std::string text, const Credentials& c) {
  for (const std::string* secret : {&c.SecretAccessKey, &c.SessionToken}) {
    if (secret->empty()) {
      continue;
    }
    text = text::ReplaceAll(text, *secret, "xxxxx");
  }
  return text;
}

std::string ProfileName(const Environment& env) {
  for (const char* name : {"AWS_PROFILE", "AWS_DEFAULT_PROFILE"}) {
    if (std::string v = env.Get(name); !v.empty()) {
      return v;
    }
  }
  return "default";
}

std::string SharedCredentialsPath(const Environment& env) {
  if (std::string v = env.Get("AWS_SHARED_CREDENTIALS_FILE"); !v.empty()) {
    return v;
  }
  return env.Get("HOME") + "/.aws/credentials";
}

std::string SharedConfigPath(const Environment& env) {
  if (std::string v = env.Get("AWS_CONFIG_FILE"); !v.empty()) {
    return v;
  }
  return env.Get("HOME") + "/.aws/config";
}

runtime::Result<std::string> ReadOperatorFile(const std::string& path, std::size_t cap) {
  files::FileRead file = files::ReadFileCapped(path, cap);
  if (file.failure == files::ReadFailure::kOpen) {
    return runtime::Error("open " + path + ": no such file or not readable");
  }
  if (!file) {
    return file.Err(path);
  }
  return std::move(file.data);
}

runtime::Result<std::optional<std::vector<std::pair<std::string, std::string>>>> ReadIniSection(
    const std::string& path, const std::string& section) {
  // Read only: these files belong to the operator. One with hundreds of profiles is some
  // tens of KiB; one of a megabyte is no credentials file, and reading it must not take the
  // agent's memory.
  constexpr std::size_t kMaxSharedFileBytes = 1 << 20;
  auto file = ReadOperatorFile(path, kMaxSharedFileBytes);
  if (!file) {
    return file.Err();
  }
  std::istringstream in(std::move(file).Value());
  std::optional<std::vector<std::pair<std::string, std::string>>> out;
  bool inSection = false;
  std::string line;
  while (std::getline(in, line)) {
    line = trim(line);
    if (line.empty() || line[0] == '#' || line[0] == ';') {
      continue;
    }
    if (line.front() == '[') {
      const auto close = line.find(']');
      std::string name = trim(line.substr(1, close == std::string::npos ? std::string::npos
                                                                          : close - 1));
      inSection = name == section;
      if (inSection && !out) {
        out.emplace();
      }
      continue;
    }
    if (!inSection) {
      continue;
    }
    const auto eq = line.find('=');
    if (eq == std::string::npos) {
      continue;
    }
    std::string key = trim(line.substr(0, eq));
    if (key.empty()) {
      continue;
    }
    out->emplace_back(std::move(key), trim(line.substr(eq + 1)));
  }
  return out;
}

runtime::Result<std::string> ResolveRegion(Environment& env, ImdsClient& imds) {
  for (const char* name : {"AWS_REGION", "AWS_DEFAULT_REGION"}) {
    if (std::string v = env.Get(name); !v.empty()) {
      return v;
    }
  }
  const std::string profile = ProfileName(env);
  auto section =
      ReadIniSection(SharedConfigPath(env), profile == "default" ? profile : "profile " + profile);
  if (section && *section) {
    if (std::string v = lookup(**section, "region"); !v.empty()) {
      return v;
    }
  }
  auto fromImds = imds.Region();
  if (fromImds && !fromImds->empty()) {
    return *fromImds;
  }
  return runtime::Error("MissingRegion: could not find region configuration (AWS_REGION, " +
                        SharedConfigPath(env) + ", instance metadata: " +
                        (fromImds ? std::string("no region") : fromImds.Err().Message()) + ")");
}

runtime::Result<Credentials> CredentialChain::Get() {
  std::lock_guard<std::mutex> lock(mu_);
  if (cached_ && (!cached_->Expires || env_.clock.Now() + kRefreshAhead < *cached_->Expires)) {
    return *cached_;
  }
  auto got = resolve();
  if (got) {
    cached_ = *got;
  }
  return got;
}

runtime::Result<Credentials> CredentialChain::resolve() {
  std::string why = "no valid credential sources:";
  auto env = fromEnvironment(env_);
  if (env) {
    return env;
  }
  why += " environment: " + env.Err().Message() + ";";
  auto shared = fromSharedFiles(env_);
  if (shared) {
    return shared;
  }
  why += " shared files: " + shared.Err().Message() + ";";
  const std::string tokenFile = env_.Get("AWS_WEB_IDENTITY_TOKEN_FILE");
  const std::string roleArn = env_.Get("AWS_ROLE_ARN");
  if (tokenFile.empty() || roleArn.empty()) {
    why += " web identity: AWS_WEB_IDENTITY_TOKEN_FILE / AWS_ROLE_ARN not set;";
  } else {
    auto web = AssumeRoleWithWebIdentity(env_, tokenFile, roleArn,
                                         env_.Get("AWS_ROLE_SESSION_NAME"));
    if (web) {
      return web;
    }
    // Configured and failing is worth a line of its own: the instance role that may answer
    // next is likely not the role the operator meant, and the chain's final error (if any)
    // comes only from whoever asked for keys.
    log::Warnf("web identity credentials for %s failed, trying the instance role: %s", roleArn,
               web.Err().Message());
    why += " web identity: " + web.Err().Message() + ";";
  }
  auto role = imds_.RoleCredentials();
  if (role) {
    return role;
  }
  why += " instance role: " + role.Err().Message();
  return runtime::Error(why);
}

}  // namespace hux::aws
