// The key chain: sources in the SDK's order, bounded reads of the shared files, secrets
// redacted from every message.

#include "cloud/aws/credentials.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "aws_test_support.h"
#include "cloud/aws/imds.h"
#include "temp_dir.h"

namespace hux::aws {
namespace {

using testing::kClosedEndpoint;
using testing::TestEnv;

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
    std::thread([done, creds, text = c.text] {
      done->set_value(RedactSecrets(text, creds));
    }).detach();
    ASSERT_EQ(got.wait_for(std::chrono::seconds(10)), std::future_status::ready)
        << "RedactSecrets did not return";
    EXPECT_EQ(got.get(), c.want);
  }
}

TEST(CredentialChainTest, SourcesInTheSdkOrder) {
  hux::testing::TempDir dir;
  const std::string creds =
      dir.WriteFile("credentials",
                    "[default]\naws_access_key_id = AKIDFILE\naws_secret_access_key = s-file\n"
                    "[prod]\naws_access_key_id=AKIDPROD\naws_secret_access_key=s-prod\n"
                    "aws_session_token = tok-prod\n");
  const std::string config =
      dir.WriteFile("config",
                    "[profile cfg]\naws_access_key_id = AKIDCFG\naws_secret_access_key = s-cfg\n"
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
       with({{"AWS_ACCESS_KEY_ID", "AKIDENV"},
             {"AWS_SECRET_ACCESS_KEY", "s-env"},
             {"AWS_SESSION_TOKEN", "tok-env"}}),
       "AKIDENV", "tok-env", "environment"},
      {"older variable names", with({{"AWS_ACCESS_KEY", "AKIDOLD"}, {"AWS_SECRET_KEY", "s-old"}}),
       "AKIDOLD", "", "environment"},
      {"key without secret falls through", with({{"AWS_ACCESS_KEY_ID", "AKIDENV"}}), "AKIDFILE", "",
       "shared files"},
      {"default profile", with({}), "AKIDFILE", "", "shared files"},
      {"named profile", with({{"AWS_PROFILE", "prod"}}), "AKIDPROD", "tok-prod", "shared files"},
      {"profile in the config file", with({{"AWS_PROFILE", "cfg"}}), "AKIDCFG", "", "shared files"},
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

}  // namespace
}  // namespace hux::aws
