#pragma once

// Default credentials against loopback stand-ins of Google's token endpoint and metadata
// server, with a service-account key made by openssl for the run.

#include <gtest/gtest.h>

#include <chrono>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>

#include "cloud/gcp/credentials.h"
#include "cloud/gcp/metadata.h"
#include "fake_google.h"
#include "peers.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"
#include "test_env.h"

namespace hux::gcp::testing {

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
      JsonAnswer(
          res, 200,
          R"({"access_token":"ya29.c.tok)" + n + R"(","expires_in":3599,"token_type":"Bearer"})");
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
    nlohmann::json j = {
        {"account", ""},
        {"client_id", "764086051850-6qr4p6gpi6hn506pt8ejuq83di341hur.apps.googleusercontent.com"},
        {"client_secret", "d-FL95Q19q7MQmFpd7hHD0Ty"},
        {"quota_project_id", "billing-project"},
        {"refresh_token", "1//0refresh"},
        {"type", "authorized_user"},
        {"universe_domain", "googleapis.com"},
        // gcloud's files name none; pointed at the stand-in here.
        {"token_uri", tokens_.Url("/token")}};
    return dir_.WriteFile(home + "/.config/gcloud/application_default_credentials.json", j.dump());
  }

  runtime::ManualClock clock_{runtime::WallTime{std::chrono::seconds(1'797'750'000)}};
  hux::testing::TempDir dir_;
  testing::TestKey key_;
  FakeServer tokens_;
  FakeServer metadata_;
  std::shared_ptr<net::Transport> http_;
  Getenv getenv_;
  std::unique_ptr<MetadataClient> md_;
  int issued_ = 0;
};

}  // namespace hux::gcp::testing
