// Default credentials against loopback stand-ins of Google's token endpoint and metadata
// server, with a service-account key made by openssl for the run.

#include "cloud/gcp/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cloud/gcp/jwt.h"
#include "fake_google.h"
#include "peers.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "temp_dir.h"
#include "test_env.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::EnvOf;
using testing::FakeServer;
using testing::JsonAnswer;

const runtime::WallTime kNow{std::chrono::seconds(1'797'750'000)};

TEST(JwtTest, Base64UrlEncodesWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},         {"f", "Zg"},        {"fo", "Zm8"},
                        {"foo", "Zm9v"},  {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
                        {"\xfb\xff", "-_8"}};
  for (const auto& c : cases) {
    EXPECT_EQ(Base64UrlEncode(c.in), c.out) << c.in;
  }
}

// The signature is checked by the openssl command itself, not by our own reading of it.
TEST(JwtTest, Rs256SignatureVerifiesWithOpenssl) {
  hux::testing::TempDir dir;
  auto key = testing::MakeTestKey(dir);
  if (!key.Ok()) {
    HUX_MISSING_PEER("openssl", "openssl cannot make an RSA key here");
  }
  const std::string data = "eyJhbGciOiJSUzI1NiJ9.eyJpc3MiOiJ4In0";
  auto sig = SignRs256(key.privatePem, data);
  ASSERT_TRUE(sig.Ok()) << sig.Err().Message();
  dir.WriteFile("data", data);
  dir.WriteFile("sig", *sig);
  std::string cmd = "openssl dgst -sha256 -verify '" + dir.Str() + "/pub.pem' -signature '" +
                    dir.Str() + "/sig' '" + dir.Str() + "/data' >/dev/null 2>&1";
  EXPECT_EQ(std::system(cmd.c_str()), 0);

  // A broken key fails without quoting any of it.
  std::string broken = key.privatePem;
  broken.replace(100, 40, std::string(40, '#'));
  auto bad = SignRs256(broken, data);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message().find(key.privatePem.substr(200, 20)), std::string::npos);
}

class CredentialsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    key_ = testing::MakeTestKey(dir_);
    if (!key_.Ok()) {
      HUX_MISSING_PEER("openssl", "openssl cannot make an RSA key here");
    }
    ASSERT_TRUE(tokens_.Ok() && metadata_.Ok());
    http_ = testing::DirectTransport(clock_);
    ASSERT_TRUE(http_);
  }

  // The token endpoint: checks the grant as Google does and hands out numbered tokens.
  void serveTokens() {
    tokens_.On("/token", [this](const testing::Seen& r, httplib::Response& res) {
      std::string grant = r.Param("grant_type");
      if (grant == "urn:ietf:params:oauth:grant-type:jwt-bearer") {
        if (!testing::VerifyRs256(r.Param("assertion"), key_.publicPem)) {
          JsonAnswer(res, 400,
                     R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
          return;
        }
      } else if (grant != "refresh_token" || r.Param("refresh_token") != "1//0refresh") {
        JsonAnswer(res, 400, R"({"error":"invalid_grant","error_description":"Bad Request"})");
        return;
      }
      std::string n = std::to_string(++issued_);
      JsonAnswer(res, 200, R"({"access_token":"ya29.c.tok)" + n +
                               R"(","expires_in":3599,"token_type":"Bearer"})");
    });
  }

  CredentialsEnv env(std::map<std::string, std::string> vars) {
    getenv_ = EnvOf(std::move(vars));
    md_ = std::make_unique<MetadataClient>(clock_, getenv_);
    return CredentialsEnv{clock_, getenv_, *http_, *md_};
  }

  std::string keyFile(const std::string& project = "my-project") {
    return dir_.WriteFile("sa.json",
                          testing::ServiceAccountJson(key_, project, tokens_.Url("/token")));
  }
  std::string authorizedUserFile(const std::string& home) {
    nlohmann::json j = {{"account", ""},
                        {"client_id", "764086051850-6qr4p6gpi6hn506pt8ejuq83di341hur.apps.googleusercontent.com"},
                        {"client_secret", "d-FL95Q19q7MQmFpd7hHD0Ty"},
                        {"quota_project_id", "billing-project"},
                        {"refresh_token", "1//0refresh"},
                        {"type", "authorized_user"},
                        {"universe_domain", "googleapis.com"},
                        // gcloud's files name none; pointed at the stand-in here.
                        {"token_uri", tokens_.Url("/token")}};
    return dir_.WriteFile(home + "/.config/gcloud/application_default_credentials.json",
                          j.dump());
  }

  runtime::ManualClock clock_{kNow};
  hux::testing::TempDir dir_;
  testing::TestKey key_;
  FakeServer tokens_;
  FakeServer metadata_;
  std::shared_ptr<net::Transport> http_;
  Getenv getenv_;
  std::unique_ptr<MetadataClient> md_;
  int issued_ = 0;
};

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
  auto claims = nlohmann::json::parse(testing::Base64UrlDecode(
      jwt.substr(jwt.find('.') + 1, jwt.rfind('.') - jwt.find('.') - 1)));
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

TEST(TokenTest, TokenAnswers) {
  const runtime::MonoTime now{};
  auto t = ParseTokenResponse(R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", now);
  ASSERT_TRUE(t.Ok());
  EXPECT_EQ(t->expiry, now + 3599s);
  EXPECT_EQ(ParseTokenResponse(R"({"access_token":"ya29.a","expires_in":"3599"})", now)->expiry,
            now + 3599s);
  EXPECT_EQ(ParseTokenResponse(R"({"access_token":"ya29.a"})", now)->expiry, runtime::kNoDeadline);
  // A lifetime that would overflow the deadline is taken as a day.
  EXPECT_EQ(ParseTokenResponse(R"({"access_token":"ya29.a","expires_in":1e300})", now)->expiry,
            now + 24h);
  auto missing = ParseTokenResponse(R"({"token_type":"Bearer"})", now);
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(), "oauth2: server response missing access_token");
  auto garbled = ParseTokenResponse(R"({"access_token":"ya29.secret)", now);
  ASSERT_FALSE(garbled.Ok());
  EXPECT_EQ(garbled.Err().Message().find("ya29"), std::string::npos);
}

TEST_F(CredentialsTest, RefusedGrantNamesTheCauseAndNoSecret) {
  tokens_.On("/token", [](const testing::Seen&, httplib::Response& res) {
    JsonAnswer(res, 400, R"({"error":"invalid_grant","error_description":"Invalid JWT Signature."})");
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
      {"key file first", {{kCredentialsEnv, sa}, {"HOME", home}, {kMetadataHostEnv, md}},
       "service_account", "key-project"},
      {"then gcloud's file", {{"HOME", home}, {kMetadataHostEnv, md}}, "authorized_user", ""},
      {"then the metadata server", {{"HOME", dir_.Str()}, {kMetadataHostEnv, md}},
       "compute_engine", "metadata-project"},
      {"nothing", {{"HOME", dir_.Str()}, {kMetadataHostEnv, closed}}, "",
       "google: could not find default credentials. See "
       "https://cloud.google.com/docs/authentication/external/set-up-adc for more information"},
      {"a named file that is missing", {{kCredentialsEnv, dir_.Str() + "/none.json"}}, "",
       "google: error getting credentials using GOOGLE_APPLICATION_CREDENTIALS environment "
       "variable: open " + dir_.Str() + "/none.json: No such file or directory"},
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

TEST_F(CredentialsTest, MetadataServerAnswersOnlyWithItsHeader) {
  testing::ServeMetadata(metadata_, "my-project\n", " instance-1\n");
  MetadataClient md(clock_, EnvOf({{kMetadataHostEnv, metadata_.HostPort()}}));
  EXPECT_EQ(md.Host(), metadata_.HostPort());
  EXPECT_TRUE(md.OnGCE());
  EXPECT_EQ(md.ProjectID().ValueOr("?"), "my-project");
  EXPECT_EQ(md.InstanceName().ValueOr("?"), "instance-1");
  auto missing = md.Get("instance/attributes/none");
  ASSERT_FALSE(missing.Ok());
  EXPECT_EQ(missing.Err().Message(),
            R"(metadata: GCE metadata "instance/attributes/none" not defined)");
  for (const auto& r : metadata_.Requests()) {
    EXPECT_EQ(r.Header("metadata-flavor"), "Google") << r.path;
  }

  // A web server that is not a metadata server, and no server at all.
  FakeServer plain;
  plain.On("/", [](const testing::Seen&, httplib::Response& res) {
    res.set_content("hello", "text/plain");
  });
  EXPECT_FALSE(MetadataClient(clock_, EnvOf({{kMetadataHostEnv, plain.HostPort()}})).OnGCE());
  EXPECT_FALSE(
      MetadataClient(clock_, EnvOf({{kMetadataHostEnv, testing::ClosedLoopbackPort()}})).OnGCE());
  // Without the variable, the link-local address (never dialled by a test).
  EXPECT_EQ(MetadataClient(clock_, EnvOf({})).Host(), "169.254.169.254");
}

// A metadata server that takes the connection and never answers costs 5 s, on the clock.
TEST_F(CredentialsTest, SilentMetadataServerIsGivenUpAfterFiveSeconds) {
  // The server's worker looks at the latch again after Close wakes it, possibly after this
  // body has returned: the latch lives as long as the handler (until the server has stopped).
  auto release = std::make_shared<runtime::Latch>();
  metadata_.On("/computeMetadata/v1/instance/name",
               [release](const testing::Seen&, httplib::Response& res) {
                 release->Wait();
                 res.set_content("late", "application/text");
               });
  MetadataClient md(clock_, EnvOf({{kMetadataHostEnv, metadata_.HostPort()}}));
  runtime::Latch done;
  runtime::Result<std::string> got = runtime::Error("not yet");
  runtime::Task ask("ask", [&] {
    got = md.InstanceName();
    done.Close();
  });
  // Not ASSERT: leaving here would join `ask` while its request waits for a clock that
  // nobody advances.
  EXPECT_TRUE(testing::WaitUntilRequests(metadata_, 1));
  clock_.Advance(4900ms);
  EXPECT_FALSE(done.WaitUntil(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 300ms));
  clock_.Advance(200ms);
  EXPECT_TRUE(done.WaitUntil(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 30s));
  release->Close();
  ask.Join();
  ASSERT_FALSE(got.Ok());
}

}  // namespace
}  // namespace hux::gcp
