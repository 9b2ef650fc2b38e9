// The instance metadata service: the token first, then documents and role keys; a service
// that is absent, disabled or silent costs little.

#include "cloud/aws/imds.h"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <future>
#include <map>
#include <mutex>
#include <string>
#include <thread>

#include "aws_test_support.h"
#include "cloud/aws/credentials.h"
#include "cloud/aws/time_format.h"
#include "runtime/manual_clock.h"

namespace hux::aws {
namespace {

using testing::Fixture;
using testing::ImdsStub;
using testing::kClosedEndpoint;
using testing::TestEnv;

std::map<std::string, std::string> instanceDocuments() {
  return {
      {"meta-data/instance-id", "i-1234567890abcdef0"},
      {"dynamic/instance-identity/document", Fixture("instance_identity_document.json")},
      {"meta-data/placement/availability-zone", "us-west-2b"},
      {"meta-data/iam/info", Fixture("iam_info.json")},
      {"meta-data/iam/security-credentials/", "default-role"},
      {"meta-data/iam/security-credentials/default-role", Fixture("role_credentials_moto.json")}};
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
  const bool reached =
      arrived.get_future().wait_for(std::chrono::seconds(30)) == std::future_status::ready;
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

}  // namespace
}  // namespace hux::aws
