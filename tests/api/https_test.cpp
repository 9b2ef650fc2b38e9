// The client over the agent's own transport (Beast + OpenSSL), against a loopback HTTPS
// service whose CA is made with the openssl tool for this test.

#include <gtest/gtest.h>

#include <cstdlib>

#include "api/client.h"
#include "fake_service.h"
#include "net/transport.h"
#include "peers.h"
#include "runtime/clock.h"
#include "temp_dir.h"

namespace hux::api {
namespace {

bool run(const std::string& cmd) { return std::system((cmd + " >/dev/null 2>&1").c_str()) == 0; }

// A CA and a server certificate for 127.0.0.1 signed by it.
struct TestPki {
  bool ok = false;
  std::string caPem, certPath, keyPath;
  explicit TestPki(const hux::testing::TempDir& dir) {
    std::string d = dir.Str();
    dir.WriteFile("ext.cnf", "subjectAltName=IP:127.0.0.1\n");
    ok = run("openssl req -x509 -newkey rsa:2048 -nodes -keyout " + d + "/ca.key -out " + d +
             "/ca.pem -days 1 -subj /CN=hux-test-ca") &&
         run("openssl req -newkey rsa:2048 -nodes -keyout " + d + "/srv.key -out " + d +
             "/srv.csr -subj /CN=127.0.0.1") &&
         run("openssl x509 -req -in " + d + "/srv.csr -CA " + d + "/ca.pem -CAkey " + d +
             "/ca.key -CAcreateserial -out " + d + "/srv.pem -days 1 -extfile " + d + "/ext.cnf");
    caPem = hux::testing::ReadFile(dir.Path() / "ca.pem");
    certPath = d + "/srv.pem";
    keyPath = d + "/srv.key";
    ok = ok && !caPem.empty();
  }
};

class HttpsService {
 public:
  HttpsService(const std::string& cert, const std::string& key) : server_(cert.c_str(), key.c_str()) {
    server_.Post(R"(/.*)", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      lastPath_ = req.path;
      lastAuth_ = req.get_header_value("Authorization");
      lastEncoding_ = req.get_header_value("Content-Encoding");
      lastBody_ = req.body;
      res.status = 200;
    });
    port_ = server_.is_valid() ? server_.bind_to_any_port("127.0.0.1") : -1;
    if (port_ > 0) {
      thread_ = std::thread([this] { server_.listen_after_bind(); });
      while (!server_.is_running()) {
        std::this_thread::yield();
      }
    }
  }
  ~HttpsService() {
    if (thread_.joinable()) {
      server_.stop();
      thread_.join();
    }
  }
  int Port() const { return port_; }
  std::mutex mu_;
  std::string lastPath_, lastAuth_, lastEncoding_, lastBody_;

 private:
  httplib::SSLServer server_;
  std::thread thread_;
  int port_ = -1;
};

TEST(ClientOverTls, CheckInReachesServiceTrustedByPrivateCa) {
  hux::testing::TempDir dir;
  TestPki pki(dir);
  if (!pki.ok) {
    HUX_MISSING_PEER("openssl", "openssl could not make a test CA");
  }
  HttpsService service(pki.certPath, pki.keyPath);
  if (service.Port() <= 0) {
    GTEST_SKIP() << "cannot start a loopback HTTPS server";
  }
  runtime::RealClock clock;
  std::string base = "https://127.0.0.1:" + std::to_string(service.Port()) + "/api";

  net::TransportOptions trusted;
  trusted.tls.roots = net::RootSource::kPem;
  trusted.tls.rootsPem = pki.caPem;
  auto transport = net::Transport::Create(trusted, clock);
  ASSERT_TRUE(transport.Ok()) << transport.Err().Message();
  Client client(*transport.Value(), "tls-token");
  client.SetBaseUri(base);
  AgentStatus st;
  st.Version = "1.0";
  auto r = client.Agents.CheckIn(3, "hux-os-metrics", st);
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  std::lock_guard<std::mutex> lock(service.mu_);
  EXPECT_EQ(service.lastPath_, "/api/v2/hosts/3/agents/hux-os-metrics/checkin");
  EXPECT_EQ(service.lastAuth_, "Bearer tls-token");
  EXPECT_EQ(service.lastEncoding_, "gzip");
  EXPECT_EQ(service.lastBody_,
            R"({"pid":0,"version":"1.0","started":0,"sha":"","ts":0,"tasks":null})");
}

TEST(ClientOverTls, UntrustedServiceIsAnErrorWithoutTheToken) {
  hux::testing::TempDir dir;
  TestPki pki(dir);
  if (!pki.ok) {
    HUX_MISSING_PEER("openssl", "openssl could not make a test CA");
  }
  HttpsService service(pki.certPath, pki.keyPath);
  if (service.Port() <= 0) {
    GTEST_SKIP() << "cannot start a loopback HTTPS server";
  }
  runtime::RealClock clock;
  net::TransportOptions systemRoots;  // the test CA is not among them
  auto transport = net::Transport::Create(systemRoots, clock);
  ASSERT_TRUE(transport.Ok());
  Client client(*transport.Value(), "tls-token");
  client.SetBaseUri("https://127.0.0.1:" + std::to_string(service.Port()) + "/api");
  Event ev;
  auto r = client.Events.Create(ev);
  ASSERT_FALSE(r.Ok());
  EXPECT_FALSE(r.Response.has_value());
  EXPECT_EQ(r.Err->Message().find("tls-token"), std::string::npos);
  std::lock_guard<std::mutex> lock(service.mu_);
  EXPECT_EQ(service.lastPath_, "");
}

}  // namespace
}  // namespace hux::api
