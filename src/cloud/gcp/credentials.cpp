#include "cloud/gcp/credentials.h"

#include <chrono>
#include <cstring>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "cloud/gcp/jwt.h"
#include "files/read_file.h"
#include "text/json_reader.h"
#include "text/text.h"

namespace hux::gcp {

namespace {

using namespace std::chrono_literals;

// A service account signs its own grant; Google accepts assertions of at most an hour.
class ServiceAccountTokenSource final : public TokenSource {
 public:
  ServiceAccountTokenSource(const CredentialsEnv& env, std::string email, std::string keyPem,
                            std::string keyId, std::string tokenUri, std::string scope)
      : http_(env.http),
        clock_(env.clock),
        email_(std::move(email)),
        keyPem_(std::move(keyPem)),
        keyId_(std::move(keyId)),
        tokenUri_(std::move(tokenUri)),
        scope_(std::move(scope)) {}

  runtime::Result<Token> Fetch(runtime::Latch* cancel) override {
    std::int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                           clock_.Now().time_since_epoch())
                           .count();
    JwtClaims claims{email_, scope_, tokenUri_, now, now + 3600};
    auto jwt = MakeJwtAssertion(claims, keyId_, keyPem_);
    if (!jwt) {
      return runtime::Error("google: " + jwt.Err().Message());
    }
    std::string form = "grant_type=" + text::QueryEscape("urn:ietf:params:oauth:grant-type:jwt-bearer") +
                       "&assertion=" + text::QueryEscape(*jwt);
    return FetchTokenFromEndpoint(http_, clock_, tokenUri_, form, cancel);
  }

 private:
  net::HttpClient& http_;
  runtime::Clock& clock_;
  std::string email_;
  std::string keyPem_;
  std::string keyId_;
  std::string tokenUri_;
  std::string scope_;
};

class RefreshTokenSource final : public TokenSource {
 public:
  RefreshTokenSource(const CredentialsEnv& env, std::string clientId, std::string clientSecret,
                     std::string refreshToken, std::string tokenUri)
      : http_(env.http),
        clock_(env.clock),
        tokenUri_(std::move(tokenUri)),
        form_("client_id=" + text::QueryEscape(clientId) + "&client_secret=" + text::QueryEscape(clientSecret) +
              "&grant_type=refresh_token&refresh_token=" + text::QueryEscape(refreshToken)) {}

  runtime::Result<Token> Fetch(runtime::Latch* cancel) override {
    return FetchTokenFromEndpoint(http_, clock_, tokenUri_, form_, cancel);
  }

 private:
  net::HttpClient& http_;
  runtime::Clock& clock_;
  std::string tokenUri_;
  std::string form_;
};

std::string field(const nlohmann::json& j, const char* name) {
  auto it = j.find(name);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

}  // namespace

runtime::Result<Credentials> CredentialsFromJSON(std::string_view json, const CredentialsEnv& env,
                                                 const std::string& scope) {
  // The JSON library's parse errors quote the text near the fault, which may be key
  // material: report the fact only.
  nlohmann::json j;
  if (!text::ReadJson(json, j) || !j.is_object()) {
    return runtime::Error("credentials file is not a JSON object");
  }
  const std::string type = field(j, "type");
  Credentials c;
  c.type = type;
  if (type == "service_account") {
    std::string email = field(j, "client_email");
    std::string key = field(j, "private_key");
    if (email.empty() || key.empty()) {
      return runtime::Error("service account credentials need client_email and private_key");
    }
    std::string tokenUri = field(j, "token_uri");
    c.projectId = field(j, "project_id");
    c.tokens = std::make_shared<ServiceAccountTokenSource>(
        env, std::move(email), std::move(key), field(j, "private_key_id"),
        tokenUri.empty() ? kGoogleTokenUri : tokenUri, scope);
  } else if (type == "authorized_user") {
    std::string id = field(j, "client_id");
    std::string secret = field(j, "client_secret");
    std::string refresh = field(j, "refresh_token");
    if (id.empty() || secret.empty() || refresh.empty()) {
      return runtime::Error(
          "authorized_user credentials need client_id, client_secret and refresh_token");
    }
    // gcloud's files name no token endpoint and no project; quota_project_id is billing
    // only, not the project whose metrics are read.
    std::string tokenUri = field(j, "token_uri");
    c.tokens = std::make_shared<RefreshTokenSource>(env, std::move(id), std::move(secret),
                                                    std::move(refresh),
                                                    tokenUri.empty() ? kGoogleTokenUri : tokenUri);
  } else {
    return runtime::Error("unknown credential type: " + text::Quote(type));
  }
  c.tokens = std::make_shared<CachingTokenSource>(c.tokens, env.clock);
  return c;
}

runtime::Result<Credentials> CredentialsFromFile(const std::string& path,
                                                 const CredentialsEnv& env,
                                                 const std::string& scope) {
  // A key file is a few KiB (a service account's key with its certificate links); one of a
  // megabyte is no key file, and the path comes from the environment.
  constexpr std::size_t kMaxCredentialsFileBytes = 1 << 20;
  files::FileRead file = files::ReadFileCapped(path, kMaxCredentialsFileBytes);
  if (file.failure == files::ReadFailure::kOpen) {
    // The system's own words, as Google's libraries give them.
    return runtime::Error("open " + path + ": " + std::strerror(file.errnum));
  }
  if (!file) {
    return file.Err(path);
  }
  return CredentialsFromJSON(file.data, env, scope);
}

std::string WellKnownFile(const Getenv& getenv) {
  const std::string name = "application_default_credentials.json";
  if (std::string dir = getenv ? getenv("CLOUDSDK_CONFIG") : ""; !dir.empty()) {
    return (std::filesystem::path(dir) / name).string();
  }
  if (std::string home = getenv ? getenv("HOME") : ""; !home.empty()) {
    return (std::filesystem::path(home) / ".config" / "gcloud" / name).string();
  }
  return "";
}

runtime::Result<Credentials> FindDefaultCredentials(const CredentialsEnv& env,
                                                    const std::string& scope,
                                                    runtime::Latch* cancel) {
  if (std::string path = env.getenv ? env.getenv(kCredentialsEnv) : ""; !path.empty()) {
    auto c = CredentialsFromFile(path, env, scope);
    if (!c) {
      return runtime::Error(
          "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
          "variable: " +
          c.Err().Message());
    }
    return c;
  }
  if (std::string path = WellKnownFile(env.getenv); !path.empty()) {
    std::error_code ec;
    if (std::filesystem::exists(path, ec)) {
      auto c = CredentialsFromFile(path, env, scope);
      if (!c) {
        return runtime::Error("google: error getting credentials using well-known file (" +
                              path + "): " + c.Err().Message());
      }
      return c;
    }
  }
  if (env.metadata.OnGCE(cancel)) {
    Credentials c;
    c.type = "compute_engine";
    // As Google's libraries do: a project id the server cannot give is left blank.
    c.projectId = env.metadata.ProjectID(cancel).ValueOr("");
    c.tokens = std::make_shared<CachingTokenSource>(env.metadata.DefaultTokenSource(), env.clock);
    return c;
  }
  return runtime::Error(std::string("google: ") + kNoDefaultCredentials +
                        ". See https://cloud.google.com/docs/authentication/external/set-up-adc "
                        "for more information");
}

}  // namespace hux::gcp
