// The token endpoint's answers.

#include "cloud/gcp/token.h"

#include <gtest/gtest.h>

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;

TEST(TokenTest, TokenAnswers) {
  const runtime::MonoTime now{};
  auto t = ParseTokenResponse(
      R"({"access_token":"ya29.a","expires_in":3599,"token_type":"Bearer"})", now);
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

}  // namespace
}  // namespace hux::gcp
