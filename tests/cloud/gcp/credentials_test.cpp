// Default credentials: a service-account key or a user's refresh token exchanged at the
// token endpoint, the sources in Google's order, bounded key files.

#include "cloud/gcp/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include "credentials_fixture.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::CredentialsTest;
using testing::EnvOf;
using testing::FakeServer;
using testing::JsonAnswer;

TEST_F(CredentialsTest, ServiceAccountKeyIsExchangedForATokenKeptUntilShortlyBeforeExpiry) {
  serveTokens();
  auto e = env({{kCredentialsEnv, keyFile()}, {kMetadataHostEnv, testing::ClosedLoopbackPort()}});
  auto creds = FindDefaultCredentials(e, kMonitoringReadScope);
  ASSERT_TRUE(creds.Ok()) << creds.Err().Message();
  EXPECT_EQ(creds->type, "service_account");
  EXPECT_EQ(creds->projectId, "my-project");

  auto tok = creds->tokens->Fetch(nullptr);
  ASSERT_TRUE(tok.Ok()) << tok.Err().Message();
  EXPECT_EQ(tok->AuthorizationValue(), "Bearer ya29.c.tok1");

  auto seen = tokens_.Requests("/token");
  ASSERT_EQ(seen.size(), 1u);
  const std::string jwt = seen[0].Param("assertion");
  auto header = nlohmann::json::parse(testing::Base64UrlDecode(jwt.substr(0, jwt.find('.'))));
  EXPECT_EQ(header["alg"], "RS256");
  EXPECT_EQ(header["kid"], "5d2b3a1f0c9e8d7b6a5f4e3d2c1b0a9f8e7d6c5b");
  auto claims = nlohmann::json::parse(
      testing::Base64UrlDecode(jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1)));
  EXPECT_EQ(claims["iss"], "metrics-reader@my-project.iam.gserviceaccount.com");
  EXPECT_EQ(claims["aud"], tokens_.Url("/token"));
  EXPECT_EQ(claims["scope"], kMonitoringReadScope);
  EXPECT_EQ(claims["iat"], 1'797'750'000);
  EXPECT_EQ(claims["exp"], 1'797'750'000 + 3600);

  // Cached while more than the refresh margin is left, replaced after.
  clock_.Advance(3599s - kTokenRefreshMargin - 1s);
  EXPECT_EQ(creds->tokens->Fetch(nullptr)->accessToken, "ya29.c.tok1");
  EXPECT_EQ(tokens_.Requests("/token").size(), 1u);
  clock_.Advance(2s);
  EXPECT_EQ(creds->tokens->Fetch(nullptr)->accessToken, "ya29.c.tok2");
  EXPECT_EQ(tokens_.Requests("/token").size(), 2u);
}

TEST_F(CredentialsTest, RefusedGrantNamesTheCauseAndNoSecret) {
  tokens_.On("/token", [](const testing::Seen&, httplib::Response& res) {
    JsonAnswer(res, 400,
               R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
  });
  auto e = env({});
  auto creds = CredentialsFromFile(keyFile(), e, kMonitoringReadScope);
  ASSERT_TRUE(creds.Ok());
  auto tok = creds->tokens->Fetch(nullptr);
  ASSERT_FALSE(tok.Ok());
  EXPECT_EQ(tok.Err().Message(), R"(oauth2: "invalid_grant" "Invalid JWT Signature.")");
  std::string assertion = tokens_.Requests("/token").at(0).Param("assertion");
  EXPECT_EQ(tok.Err().Message().find(assertion.substr(0, 20)), std::string::npos);
  // Failures are not cached: the next fetch asks again.
  EXPECT_FALSE(creds->tokens->Fetch(nullptr).Ok());
  EXPECT_EQ(tokens_.Requests("/token").size(), 2u);

  // A key file that is not JSON is refused without quoting a byte of it.
  std::string text = testing::ServiceAccountJson(key_, "p", tokens_.Url("/token"));
  auto broken = CredentialsFromJSON(text.substr(0, text.size() / 2), e, kMonitoringReadScope);
  ASSERT_FALSE(broken.Ok());
  EXPECT_EQ(broken.Err().Message(), "credentials file is not a JSON object");
}

// The path comes from the environment: whatever is there is read only up to a bound no key
// file comes near, and only if it is a file.
TEST_F(CredentialsTest, KeyFilesAreReadBounded) {
  auto e = env({});
  const std::string huge = dir_.WriteFile("huge.json", std::string(2 << 20, ' ') + "{}");
  auto refused = CredentialsFromFile(huge, e, kMonitoringReadScope);
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "read " + huge + ": larger than 1048576 bytes");
  const std::string fifo = dir_.Str() + "/fifo.json";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto notFile = CredentialsFromFile(fifo, e, kMonitoringReadScope);
  ASSERT_FALSE(notFile.Ok());
  EXPECT_EQ(notFile.Err().Message(), "read " + fifo + ": not a regular file");
  const std::string missing = dir_.Str() + "/missing.json";
  EXPECT_EQ(CredentialsFromFile(missing, e, kMonitoringReadScope).Err().Message(),
            "open " + missing + ": No such file or directory");
}

TEST_F(CredentialsTest, AuthorizedUserOfTheWellKnownFileRefreshesItsToken) {
  serveTokens();
  const std::string home = dir_.Str() + "/home";
  authorizedUserFile("home");
  auto e = env({{"HOME", home}, {kMetadataHostEnv, testing::ClosedLoopbackPort()}});
  auto creds = FindDefaultCredentials(e, kMonitoringReadScope);
  ASSERT_TRUE(creds.Ok()) << creds.Err().Message();
  EXPECT_EQ(creds->type, "authorized_user");
  EXPECT_EQ(creds->projectId, "");  // quota_project_id is billing, not a project to read
  ASSERT_TRUE(creds->tokens->Fetch(nullptr).Ok());
  auto r = tokens_.Requests("/token").at(0);
  EXPECT_EQ(r.Param("grant_type"), "refresh_token");
  EXPECT_EQ(r.Param("client_id"),
            "764086051850-6qr4p6gpi6hn506pt8ejuq83di341hur.apps.googleusercontent.com");
  EXPECT_EQ(r.Param("client_secret"), "d-FL95Q19q7MQmFpd7hHD0Ty");
  EXPECT_EQ(WellKnownFile(EnvOf({{"HOME", "/h"}})),
            "/h/.config/gcloud/application_default_credentials.json");
  EXPECT_EQ(WellKnownFile(EnvOf({{"HOME", "/h"}, {"CLOUDSDK_CONFIG", "/gc"}})),
            "/gc/application_default_credentials.json");
}

TEST_F(CredentialsTest, SourcesAreTriedInGooglesOrder) {
  serveTokens();
  testing::ServeMetadata(metadata_, "metadata-project", "instance-1");
  const std::string home = dir_.Str() + "/home";
  authorizedUserFile("home");
  const std::string sa = keyFile("key-project");
  const std::string md = metadata_.HostPort();
  const std::string closed = testing::ClosedLoopbackPort();
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    std::string type;     // "" for an error
    std::string project;  // or a part of the error
  };
  const Case cases[] = {
      {"key file first",
       {{kCredentialsEnv, sa}, {"HOME", home}, {kMetadataHostEnv, md}},
       "service_account",
       "key-project"},
      {"then gcloud's file", {{"HOME", home}, {kMetadataHostEnv, md}}, "authorized_user", ""},
      {"then the metadata server",
       {{"HOME", dir_.Str()}, {kMetadataHostEnv, md}},
       "compute_engine",
       "metadata-project"},
      {"nothing",
       {{"HOME", dir_.Str()}, {kMetadataHostEnv, closed}},
       "",
       "google: could not find default credentials. See "
       "https://cloud.google.com/docs/authentication/external/set-up-adc for more information"},
      {"a named file that is missing",
       {{kCredentialsEnv, dir_.Str() + "/none.json"}},
       "",
       "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
       "variable: open " +
           dir_.Str() + "/none.json: No such file or directory"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto e = env(c.vars);
    auto creds = FindDefaultCredentials(e, kMonitoringReadScope);
    if (c.type.empty()) {
      ASSERT_FALSE(creds.Ok());
      EXPECT_EQ(creds.Err().Message(), c.project);
      continue;
    }
    ASSERT_TRUE(creds.Ok()) << creds.Err().Message();
    EXPECT_EQ(creds->type, c.type);
    EXPECT_EQ(creds->projectId, c.project);
  }
  // The metadata server's token, fetched with the header it insists on.
  auto e = env({{"HOME", dir_.Str()}, {kMetadataHostEnv, md}});
  auto creds = FindDefaultCredentials(e, kMonitoringReadScope);
  ASSERT_TRUE(creds.Ok());
  auto tok = creds->tokens->Fetch(nullptr);
  ASSERT_TRUE(tok.Ok()) << tok.Err().Message();
  EXPECT_EQ(tok->accessToken, "ya29.metadata-token");
}

}  // namespace
}  // namespace hux::gcp
