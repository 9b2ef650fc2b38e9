// Keys for a web identity token file from STS, and a failing exchange in the chain.

#include "cloud/aws/sts.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <mutex>
#include <thread>

#include "aws_test_support.h"
#include "cloud/aws/credentials.h"
#include "cloud/aws/imds.h"
#include "cloud/aws/time_format.h"
#include "log/log.h"
#include "log_capture.h"
#include "temp_dir.h"

namespace hux::aws {
namespace {

using testing::Fixture;
using testing::kClosedEndpoint;
using testing::TestEnv;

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
    hux::testing::LogCapture capture;
    auto got = chain.Get();
    ASSERT_FALSE(got);
    const std::string text = capture.Text();
    EXPECT_NE(
        text.find("[WARN] pid[" + std::to_string(::getpid()) + "] web identity credentials for " +
                  role + " failed, trying the instance role: "),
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
