#include "cloud/aws/credentials.h"

#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "aws_test_support.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/sts.h"
#include "cloud/aws/time_format.h"
#include "log/log.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace hux::aws {
namespace {

using testing::Fixture;
using testing::ImdsStub;
using testing::TestEnv;

// Nothing listens on the discard port of loopback: connections are refused at once.
constexpr const char* kClosedEndpoint = "http://127.0.0.1:9";

std::map<std::string, std::string> instanceDocuments() {
  return {{"meta-data/instance-id", "i-1234567890abcdef0"},
          {"dynamic/instance-identity/document", Fixture("instance_identity_document.json")},
          {"meta-data/placement/availability-zone", "us-west-2b"},
          {"meta-data/iam/info", Fixture("iam_info.json")},
          {"meta-data/iam/security-credentials/", "default-role"},
          {"meta-data/iam/security-credentials/default-role",
           Fixture("role_credentials_moto.json")}};
}

TEST(RedactSecretsTest, EveryCopyOfBothSecretsEvenOnesInsideTheMask) {
  struct Case {
    std::string secret, token, text, want;
  } cases[] = {
      {"wJalrXUtnFEMI", "", "sig of wJalrXUtnFEMI and wJalrXUtnFEMI", "sig of xxxxx and xxxxx"},
      {"s3cr3t", "FwoGZXIvYXdz", "token FwoGZXIvYXdz key s3cr3t", "token xxxxx key xxxxx"},
      // Secrets that the mask itself contains: each copy is masked once and the call ends.
      {"x", "", "a x b xx", "a xxxxx b xxxxxxxxxx"},
      {"xxxxx", "", "the key xxxxx", "the key xxxxx"},
      {"", "", "nothing to hide", "nothing to hide"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    Credentials creds{"AKID", c.secret, c.token, std::nullopt, "environment"};
    // On a thread of its own: a redaction that never ends fails here instead of hanging.
    auto done = std::make_shared<std::promise<std::string>>();
    std::future<std::string> got = done->get_future();
    std::thread([done, creds, text = c.text] { done->set_value(RedactSecrets(text, creds)); })
        .detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "RedactSecrets did not return";
    EXPECT_EQ(got.get(), c.want);
  }
}

TEST(CredentialChainTest, SourcesInTheSdkOrder) {
  hux::testing::TempDir dir;
  const std::string creds = dir.WriteFile(
      "credentials", "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s-file\n"
                     "[prod]\naws_access_key_id=AKIDPROD\naws_secret_access_key=s-prod\n"
                     "aws_session_token = tok-prod\n");
  const std::string config = dir.WriteFile(
      "config", "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = s-cfg\n"
                "region = eu-central-1\n");
  struct Case {
    const char* name;
    std::map<std::string, std::string> vars;
    const char* keyId;
    const char* token;
    const char* source;
  };
  const std::map<std::string, std::string> files{{"AWS_SHARED_CREDENTIALS_FILE", creds},
                                                 {"AWS_CONFIG_FILE", config}};
  auto with = [&files](std::map<std::string, std::string> extra) {
    extra.insert(files.begin(), files.end());
    return extra;
  };
  const Case cases[] = {
      {"environment first",
       with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}, {"AWS_SECRET_ACCESS_KEY", "s-env"},
             {"AWS_SESSION_TOKEN", "tok-env"}}),
       "AKIDENV", "tok-env", "environment"},
      {"older variable names", with({{"AWS_ACCESS_KEY", "AKIDOLD"}, {"AWS_SECRET_KEY", "s-old"}}),
       "AKIDOLD", "", "environment"},
      {"key without secret falls through", with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}), "AKIDFILE",
       "", "shared files"},
      {"default profile", with({}), "AKIDFILE", "", "shared files"},
      {"named profile", with({{"AWS_PROFILE", "prod"}}), "AKIDPROD", "tok-prod", "shared files"},
      {"profile in the config file", with({{"AWS_PROFILE", "cfg"}}), "AKIDCFG", "",
       "shared files"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t(c.vars);
    t.vars["AWS_EC2_METADATA_SERVICE_ENDPOINT"] = kClosedEndpoint;
    ImdsClient imds(t.Env(), t.Env().imdsHttp);
    CredentialChain chain(t.Env(), imds);
    auto got = chain.Get();
    ASSERT_TRUE(got) << got.Err().Message();
    EXPECT_EQ(got->AccessKeyID, c.keyId);
    EXPECT_EQ(got->SessionToken, c.token);
    EXPECT_EQ(got->Source, c.source);
  }

  // Region: the variables, then the profile's region in the config file.
  TestEnv t(with({{"AWS_PROFILE", "cfg"}, {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kClosedEndpoint}}));
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  EXPECT_EQ(ResolveRegion(t.Env(), imds).ValueOr(""), "eu-central-1");
  t.vars["AWS_DEFAULT_REGION"] = "ap-south-1";
  EXPECT_EQ(ResolveRegion(t.Env(), imds).ValueOr(""), "ap-south-1");
  t.vars["AWS_REGION"] = "sa-east-1";
  EXPECT_EQ(ResolveRegion(t.Env(), imds).ValueOr(""), "sa-east-1");
}

TEST(CredentialChainTest, ErrorNamesEverySourceTried) {
  hux::testing::TempDir dir;
  TestEnv t({{"AWS_ACCESS_KEY_ID", "AKIDONLY"},
             {"HOME", dir.Str()},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kClosedEndpoint}});
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  CredentialChain chain(t.Env(), imds);
  auto got = chain.Get();
  ASSERT_FALSE(got);
  const std::string& e = got.Err().Message();
  for (const char* part : {"environment: AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set",
                           "shared files: profile \"default\"", "/.aws/credentials",
                           "web identity: AWS_WEB_IDENTITY_TOKEN_FILE / AWS_ROLE_ARN not set",
                           "instance role: ", "Connection refused"}) {
    EXPECT_NE(e.find(part), std::string::npos) << part << " in " << e;
  }
  auto region = ResolveRegion(t.Env(), imds);
  ASSERT_FALSE(region);
  EXPECT_EQ(region.Err().Message().rfind("MissingRegion:", 0), 0u) << region.Err().Message();
}

// The shared files are the operator's, read whole: one far beyond any profile list is refused
// rather than read into memory, and a FIFO in its place cannot hold the chain.
TEST(CredentialChainTest, SharedFilesAreReadBounded) {
  hux::testing::TempDir dir;
  const std::string profile = "[default]\naws_access_key_id = AKID\naws_secret_access_key = S\n";
  const std::string fine = dir.WriteFile("fine", profile + std::string(100000, '#') + "\n");
  auto section = ReadIniSection(fine, "default");
  ASSERT_TRUE(section.Ok()) << section.Err().Message();
  ASSERT_TRUE(section->has_value());
  EXPECT_EQ((**section)[0], (std::pair<std::string, std::string>{"aws_access_key_id", "AKID"}));

  const std::string huge = dir.WriteFile("huge", profile + "#" + std::string(2 << 20, 'x'));
  auto refused = ReadIniSection(huge, "default");
  ASSERT_FALSE(refused.Ok());
  EXPECT_EQ(refused.Err().Message(), "read " + huge + ": larger than 1048576 bytes");

  const std::string fifo = dir.Str() + "/fifo";
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  auto notFile = ReadIniSection(fifo, "default");
  ASSERT_FALSE(notFile.Ok());
  EXPECT_EQ(notFile.Err().Message(), "read " + fifo + ": not a regular file");
}

TEST(ImdsTest, TokenFirstThenDocumentsAndRoleKeys) {
  ImdsStub stub(instanceDocuments());
  TestEnv t({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", stub.Endpoint() + "/"}});
  const std::string rolePath = "meta-data/iam/security-credentials/default-role";
  auto expiringIn = [&t](std::chrono::minutes m) {
    std::string doc = Fixture("role_credentials_moto.json");
    const std::string when = FormatIso8601(t.Clock().Now() + m);
    doc.replace(doc.find("2026-12-21T08:48:31Z"), when.size(), when);
    return doc;
  };
  stub.Set(rolePath, expiringIn(std::chrono::minutes(360)));
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  ASSERT_TRUE(imds.Available());
  auto doc = imds.GetInstanceIdentityDocument();
  ASSERT_TRUE(doc) << doc.Err().Message();
  EXPECT_EQ(doc->InstanceID, "i-1234567890abcdef0");
  EXPECT_EQ(doc->Region, "us-west-2");
  EXPECT_EQ(doc->InstanceType, "t2.micro");
  EXPECT_EQ(doc->AccountID, "123456789012");
  EXPECT_EQ(imds.Region().ValueOr(""), "us-west-2");
  auto info = imds.IAMInfo();
  ASSERT_TRUE(info) << info.Err().Message();
  EXPECT_EQ(info->InstanceProfileArn, "arn:aws:iam::123456789012:instance-profile/hux-agent");
  EXPECT_EQ(stub.TokenRequests(), 1) << "one token serves every request";

  // The instance role comes last in the chain, and keys near their expiry are fetched again.
  CredentialChain chain(t.Env(), imds);
  auto keys = chain.Get();
  ASSERT_TRUE(keys) << keys.Err().Message();
  EXPECT_EQ(keys->AccessKeyID, "test-key");
  EXPECT_EQ(keys->SessionToken, "test-session-token");
  EXPECT_EQ(keys->Source, "instance role");
  EXPECT_EQ(stub.Hits(rolePath), 1);
  (void)chain.Get();
  EXPECT_EQ(stub.Hits(rolePath), 1) << "keys valid for hours are kept";
  stub.Set(rolePath, expiringIn(std::chrono::minutes(2)));
  CredentialChain refreshing(t.Env(), imds);
  (void)refreshing.Get();
  (void)refreshing.Get();
  EXPECT_EQ(stub.Hits(rolePath), 3) << "keys that expire within minutes are fetched again";
}

TEST(ImdsTest, UnreachableOrDisabledFailsAtOnce) {
  // On a clock that never moves: waiting for any time limit would never end.
  runtime::ManualClock clock;
  TestEnv t(TestEnv::Vars{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", kClosedEndpoint}}, &clock);
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  auto available = std::async(std::launch::async, [&] { return imds.Available(); });
  if (available.wait_for(std::chrono::seconds(30)) != std::future_status::ready) {
    clock.Advance(std::chrono::hours(1));
    FAIL() << "a refused connection waited for a time limit";
  }
  EXPECT_FALSE(available.get());

  ImdsStub stub(instanceDocuments());
  TestEnv off({{"AWS_EC2_METADATA_SERVICE_ENDPOINT", stub.Endpoint()},
               {"AWS_EC2_METADATA_DISABLED", "true"}});
  ImdsClient disabled(off.Env(), off.Env().imdsHttp);
  auto got = disabled.GetMetadata("instance-id");
  ASSERT_FALSE(got);
  EXPECT_EQ(got.Err().Message(), "EC2 metadata disabled by AWS_EC2_METADATA_DISABLED");
  EXPECT_EQ(stub.TokenRequests(), 0);
}

// A metadata address that accepts connections and never answers (a firewall that swallows
// the packets behaves alike after the connect limit) costs one request limit, 5 s.
TEST(ImdsTest, SilentPeerCostsAtMostTheRequestLimit) {
  httplib::Server silent;
  std::promise<void> arrived;
  std::once_flag first;
  std::promise<void> release;
  std::shared_future<void> released = release.get_future().share();
  silent.Put(".*", [&, released](const httplib::Request&, httplib::Response&) {
    std::call_once(first, [&] { arrived.set_value(); });
    released.wait();
  });
  const int port = silent.bind_to_any_port("127.0.0.1");
  std::thread th([&] { silent.listen_after_bind(); });
  runtime::ManualClock clock;
  TestEnv t(TestEnv::Vars{{"AWS_EC2_METADATA_SERVICE_ENDPOINT",
                           "http://127.0.0.1:" + std::to_string(port)}},
            &clock);
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  auto available = std::async(std::launch::async, [&] { return imds.Available(); });
  auto done = [&](runtime::Duration within) {
    return available.wait_for(within) == std::future_status::ready;
  };
  // The request is out and its limit running: just short of 5 s it still waits, at 5 s it
  // has given up.
  const bool reached = arrived.get_future().wait_for(std::chrono::seconds(30)) ==
                       std::future_status::ready;
  EXPECT_TRUE(reached) << "the token request never reached the peer";
  clock.Advance(std::chrono::milliseconds(4990));
  EXPECT_FALSE(reached && done(std::chrono::milliseconds(200))) << "gave up before the limit";
  clock.Advance(std::chrono::milliseconds(10));
  EXPECT_TRUE(done(std::chrono::seconds(30))) << "still waiting after the limit";
  clock.Advance(std::chrono::hours(1));  // whatever it still waits for ends now
  EXPECT_FALSE(available.get());
  release.set_value();
  silent.stop();
  th.join();
}

TEST(WebIdentityTest, KeysFromStsForTheTokenFile) {
  httplib::Server sts;
  std::string seenBody;
  std::string seenAuth = "unset";
  sts.Post("/", [&](const httplib::Request& req, httplib::Response& res) {
    seenBody = req.body;
    seenAuth = req.get_header_value("Authorization");
    res.set_header("Connection", "close");
    res.set_content(Fixture("sts_assume_role_with_web_identity.xml"), "text/xml");
  });
  const int port = sts.bind_to_any_port("127.0.0.1");
  std::thread th([&] { sts.listen_after_bind(); });


  hux::testing::TempDir dir;
  TestEnv t({{"AWS_WEB_IDENTITY_TOKEN_FILE", dir.WriteFile("token", "eyJ-web-token\n")},
             {"AWS_ROLE_ARN", "arn:aws:iam::123456789012:role/hux-agent"},
             {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:" + std::to_string(port)},
             {"HOME", dir.Str()},
             {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kClosedEndpoint}});
  ImdsClient imds(t.Env(), t.Env().imdsHttp);
  CredentialChain chain(t.Env(), imds);
  auto got = chain.Get();
  sts.stop();
  th.join();
  ASSERT_TRUE(got) << got.Err().Message();
  EXPECT_EQ(got->AccessKeyID, "ASIARZPUZDIKNBIGTZ5R");
  EXPECT_EQ(got->Source, "web identity");
  ASSERT_TRUE(got->Expires.has_value());
  EXPECT_EQ(FormatIso8601(*got->Expires), "2026-12-20T09:47:44Z");
  EXPECT_EQ(seenAuth, "") << "the web identity call is not signed";
  EXPECT_NE(seenBody.find("Action=AssumeRoleWithWebIdentity"), std::string::npos);
  EXPECT_NE(seenBody.find("&WebIdentityToken=eyJ-web-token"), std::string::npos) << seenBody;
  EXPECT_NE(seenBody.find("RoleArn=arn%3Aaws%3Aiam%3A%3A123456789012%3Arole%2Fhux-agent"),
            std::string::npos);
}

TEST(WebIdentityTest, AFailingExchangeIsLoggedBeforeTheChainGoesOn) {
  httplib::Server sts;
  sts.Post("/", [&](const httplib::Request&, httplib::Response& res) {
    res.status = 400;
    res.set_content(
        "<ErrorResponse><Error><Type>Sender</Type><Code>InvalidIdentityToken</Code><Message>"
        "Couldn't retrieve verification key from your identity provider</Message></Error>"
        "<RequestId>sts-1</RequestId></ErrorResponse>",
        "text/xml");
  });
  const int port = sts.bind_to_any_port("127.0.0.1");
  std::thread th([&] { sts.listen_after_bind(); });
  while (!sts.is_running()) {
    std::this_thread::yield();
  }

  hux::testing::TempDir dir;
  const std::string role = "arn:aws:iam::123456789012:role/hux-agent";
  const std::string refused =
      "InvalidIdentityToken: Couldn't retrieve verification key from your identity provider "
      "(status code: 400, request id: sts-1)";
  struct Case {
    const char* name;
    std::string tokenFile;
    std::string cause;
  } cases[] = {
      {"refused by STS", dir.WriteFile("token", "eyJ-web-token\n"), refused},
      {"token file missing", dir.Str() + "/missing",
       "open " + dir.Str() + "/missing: no such file or not readable"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t({{"AWS_WEB_IDENTITY_TOKEN_FILE", c.tokenFile},
               {"AWS_ROLE_ARN", role},
               {"AWS_ENDPOINT_URL_STS", "http://127.0.0.1:" + std::to_string(port)},
               {"HOME", dir.Str()},
               {"AWS_EC2_METADATA_SERVICE_ENDPOINT", kClosedEndpoint}});
    ImdsClient imds(t.Env(), t.Env().imdsHttp);
    CredentialChain chain(t.Env(), imds);
    log::CaptureForTest capture;
    auto got = chain.Get();
    ASSERT_FALSE(got);
    const std::string text = capture.Text();
    EXPECT_NE(text.find("[WARN] pid[" + std::to_string(::getpid()) +
                        "] web identity credentials for " + role +
                        " failed, trying the instance role: "),
              std::string::npos)
        << text;
    EXPECT_NE(text.find(c.cause), std::string::npos) << text;
    EXPECT_EQ(text.find("eyJ-web-token"), std::string::npos) << text;
  }
  sts.stop();
  th.join();
}

}  // namespace
}  // namespace hux::aws
