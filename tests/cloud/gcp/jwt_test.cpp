// The signed assertion of a service-account key.

#include "cloud/gcp/jwt.h"

#include <gtest/gtest.h>

#include "fake_google.h"
#include "peers.h"
#include "temp_dir.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;

TEST(JwtTest, Base64UrlEncodesWithoutPadding) {
  struct Case {
    std::string in, out;
  };
  const Case cases[] = {{"", ""},           {"f", "Zg"},        {"fo", "Zm8"},
                        {"foo", "Zm9v"},    {"foob", "Zm9vYg"}, {"fooba", "Zm9vYmE"},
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

}  // namespace
}  // namespace hux::gcp
