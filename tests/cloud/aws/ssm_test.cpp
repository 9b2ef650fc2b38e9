// Parameter Store against moto: pages, prefixes, and the service's error without the secret.

#include "cloud/aws/ssm.h"

#include <gtest/gtest.h>

#include <string>

#include "config/parameter_store.h"
#include "moto_test.h"
#include "text/format.h"

namespace hux::aws {
namespace {

using testing::MotoTest;
using testing::TestEnv;

TEST_F(MotoTest, ParameterStorePagesAndEarlierPrefixWins) {
  TestEnv t(vars());
  auto client = NewParameterStoreFactory(t.Env())();
  ASSERT_TRUE(client) << client.Err().Message();
  auto [values, err] = config::ReadParameterStore(client->get(), "/hux/a,/hux/b/");
  ASSERT_FALSE(err.has_value()) << err->Message();
  EXPECT_EQ(values["api-token"], "from-store-a") << "decrypted, and the earlier prefix wins";
  EXPECT_EQ(values["log-level"], "6");
  EXPECT_EQ(values["max-processes"], "9") << "only /hux/b has it directly";
  EXPECT_EQ(values.count("sub/max-processes"), 0u) << "not recursive";
  for (int i = 0; i < 10; ++i) {
    EXPECT_EQ(values[text::Sprintf("extra-%02d", i)], std::to_string(i)) << "every page read";
  }
  EXPECT_EQ(values.size(), 13u);
}

TEST_F(MotoTest, WrongSecretIsTheServicesErrorWithoutTheSecret) {
  const std::string wrong = "wrong-secret-0123456789";
  TestEnv t(vars(wrong));
  t.vars["AWS_SESSION_TOKEN"] = "session-token-0123456789";
  auto client = NewParameterStoreFactory(t.Env())();
  ASSERT_TRUE(client);
  auto page = (*client)->GetParametersByPath("/hux/a/", true, std::nullopt);
  ASSERT_FALSE(page);
  const std::string& e = page.Err().Message();
  EXPECT_EQ(e.rfind("parameter store /hux/a/: ", 0), 0u) << e;
  EXPECT_TRUE(e.find("UnrecognizedClientException") != std::string::npos ||
              e.find("SignatureDoesNotMatch") != std::string::npos ||
              e.find("InvalidClientTokenId") != std::string::npos)
      << e;
  EXPECT_EQ(e.find(wrong), std::string::npos);
  EXPECT_EQ(e.find("session-token-0123456789"), std::string::npos);
}

}  // namespace
}  // namespace hux::aws
