#pragma once

// Application default credentials, looked up in Google's order:
//   1. the file named by GOOGLE_APPLICATION_CREDENTIALS,
//   2. gcloud's well-known file (application_default_credentials.json in $CLOUDSDK_CONFIG,
//      else in $HOME/.config/gcloud), written by "gcloud auth application-default login",
//   3. the default service account of the metadata server, when one answers.
// A credentials file is a service-account key ("type": "service_account": a JWT signed
// with its private key is exchanged at its token_uri) or an authorized user ("type":
// "authorized_user": its refresh token is exchanged). Keys, secrets and tokens stay in
// memory: no error text or log line quotes them.

#include <memory>
#include <string>
#include <string_view>

#include "cloud/gcp/metadata.h"
#include "cloud/gcp/token.h"
#include "net/http_client.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::gcp {

inline constexpr const char* kCredentialsEnv = "GOOGLE_APPLICATION_CREDENTIALS";
inline constexpr const char* kGoogleTokenUri = "https://oauth2.googleapis.com/token";
// Reading metrics needs nothing more.
inline constexpr const char* kMonitoringReadScope =
    "https://www.googleapis.com/auth/monitoring.read";
// Part of the error text when nothing is found; callers look for it to tell "not on
// Google Cloud" from a failure.
inline constexpr const char* kNoDefaultCredentials = "could not find default credentials";

struct Credentials {
  std::string type;       // "service_account", "authorized_user" or "compute_engine"
  std::string projectId;  // "" when the source names none
  TokenSourcePtr tokens;  // cached, refreshed before expiry
};

// What a lookup uses. `http` reaches the token endpoints (through the process's proxy
// settings); `metadata` is asked last.
struct CredentialsEnv {
  runtime::Clock& clock;
  Getenv getenv;
  net::HttpClient& http;
  MetadataClient& metadata;
};

// Credentials from the JSON text of a credentials file, for `scope` (service accounts).
runtime::Result<Credentials> CredentialsFromJSON(std::string_view json, const CredentialsEnv& env,
                                                 const std::string& scope);
runtime::Result<Credentials> CredentialsFromFile(const std::string& path,
                                                 const CredentialsEnv& env,
                                                 const std::string& scope);

// The lookup above. Errors:
//   google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment variable: <why>
//   google: error getting credentials using well-known file (<path>): <why>
//   google: could not find default credentials. See https://cloud.google.com/docs/authentication/external/set-up-adc for more information
runtime::Result<Credentials> FindDefaultCredentials(const CredentialsEnv& env,
                                                    const std::string& scope,
                                                    runtime::Latch* cancel = nullptr);

// Where gcloud keeps the application default credentials ("" without CLOUDSDK_CONFIG and
// HOME).
std::string WellKnownFile(const Getenv& getenv);

}  // namespace hux::gcp
