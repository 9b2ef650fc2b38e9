#pragma once

// Peers and surroundings for the AWS tests: an Environment with its own variables, moto on
// loopback (through moto_peer.py), and a small instance-metadata service.

#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <chrono>
#include <thread>
#include <vector>

// The system's cpp-httplib library is built with these; the header must agree (and the
// servers then take gzip request bodies as the service does).
#define CPPHTTPLIB_OPENSSL_SUPPORT
#define CPPHTTPLIB_ZLIB_SUPPORT
#define CPPHTTPLIB_BROTLI_SUPPORT
#include <httplib.h>
#include <gtest/gtest.h>

#include "cloud/aws/environment.h"
#include "net/http_client.h"
#include "peers.h"
#include "runtime/clock.h"

namespace hux::aws::testing {

// Nothing listens on the discard port of loopback: connections are refused at once.
inline constexpr const char* kClosedEndpoint = "http://127.0.0.1:9";

// An Environment whose variables are `vars` (HOME unset unless given) and whose plain
// default logger collects lines; on the real clock unless another one is given.
class TestEnv {
 public:
  using Vars = std::map<std::string, std::string>;
  explicit TestEnv(Vars vars = {}, runtime::Clock* clock = nullptr);
  std::map<std::string, std::string> vars;
  std::vector<std::string> Logs();
  Environment& Env() { return *env_; }
  runtime::Clock& Clock() { return clock_; }
  net::HttpClient& Http() { return *http_; }

 private:
  runtime::RealClock real_;
  runtime::Clock& clock_;
  std::shared_ptr<net::HttpClient> http_;
  std::shared_ptr<net::HttpClient> imds_;
  std::mutex mu_;
  std::vector<std::string> logs_;
  std::unique_ptr<Environment> env_;
};

// moto with signature checks on, seeded by moto_peer.py. Absent when it cannot start.
struct MotoPeer {
  std::string endpoint;
  std::string key;
  std::string secret;
  std::string instance;
  std::string region;
  int stdinFd = -1;
  pid_t pid = -1;
  ~MotoPeer();
  static std::unique_ptr<MotoPeer> Start();
};

// One moto for the whole test program, started on first use; null when it cannot start.
MotoPeer* SharedMoto();

// Tests against the shared moto, which must be there in CI and is skipped elsewhere (with
// the reason) when it cannot start. `vars`: the
// standard variables pointing at it, with moto's keys.
class MotoFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    moto_ = SharedMoto();
    if (moto_ == nullptr) {
      HUX_MISSING_PEER("moto[server] with pip for " + hux::testing::Python3(),
                       "moto server (" + hux::testing::Python3() +
                           " -m moto.server) cannot be started");
    }
  }
  TestEnv::Vars motoVars() const {
    return {{"AWS_ENDPOINT_URL", moto_->endpoint},
            {"AWS_ACCESS_KEY_ID", moto_->key},
            {"AWS_SECRET_ACCESS_KEY", moto_->secret},
            {"AWS_REGION", moto_->region}};
  }
  MotoPeer* moto_ = nullptr;
};

// An IMDSv2 service: a token from PUT /latest/api/token, every GET must carry it (401
// otherwise). `documents` maps paths under /latest/ to bodies; hits are counted per path.
class ImdsStub {
 public:
  explicit ImdsStub(std::map<std::string, std::string> documents);
  ~ImdsStub();
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Hits(const std::string& path);
  int TokenRequests();
  void Set(const std::string& path, const std::string& body);

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::map<std::string, std::string> documents_;
  std::map<std::string, int> hits_;
  int tokens_ = 0;
};

// A fixture file under tests/fixtures/aws.
std::string Fixture(const std::string& name);

}  // namespace hux::aws::testing
