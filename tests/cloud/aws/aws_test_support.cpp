#include "aws_test_support.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cloud/aws/imds.h"
#include "net/transport.h"
#include "temp_dir.h"

extern char** environ;

namespace hux::aws::testing {

TestEnv::TestEnv(Vars v, runtime::Clock* clock)
    : vars(std::move(v)), clock_(clock != nullptr ? *clock : real_) {
  auto t = net::Transport::Create(net::TransportOptions{}, clock_);
  http_ = *t;
  imds_ = NewImdsHttpClient(clock_);
  env_.reset(new Environment{
      [this](const std::string& name) {
        auto it = vars.find(name);
        return it == vars.end() ? std::string() : it->second;
      },
      [this](const std::string& name, const std::string& value) {
        vars[name] = value;
        return 0;
      },
      clock_, *http_, *imds_,
      [this](const std::string& line) {
        std::lock_guard<std::mutex> lock(mu_);
        logs_.push_back(line);
      }});
}

std::vector<std::string> TestEnv::Logs() {
  std::lock_guard<std::mutex> lock(mu_);
  return logs_;
}

MotoPeer::~MotoPeer() {
  if (stdinFd >= 0) {
    ::close(stdinFd);  // the helper stops moto when its input ends
  }
  if (pid > 0) {
    int status = 0;
    ::waitpid(pid, &status, 0);
  }
}

std::unique_ptr<MotoPeer> MotoPeer::Start() {
  const std::string script = (hux::testing::SourceDir() / "tests/cloud/aws/moto_peer.py").string();
  int in[2];
  int out[2];
  if (::pipe(in) != 0 || ::pipe(out) != 0) {
    return nullptr;
  }
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  posix_spawn_file_actions_adddup2(&fa, in[0], 0);
  posix_spawn_file_actions_adddup2(&fa, out[1], 1);
  posix_spawn_file_actions_addclose(&fa, in[1]);
  posix_spawn_file_actions_addclose(&fa, out[0]);
  std::string py = hux::testing::Python3();
  char* argv[] = {py.data(), const_cast<char*>(script.c_str()), nullptr};
  auto peer = std::make_unique<MotoPeer>();
  int rc = posix_spawnp(&peer->pid, py.c_str(), &fa, nullptr, argv, environ);
  posix_spawn_file_actions_destroy(&fa);
  ::close(in[0]);
  ::close(out[1]);
  if (rc != 0) {
    ::close(in[1]);
    ::close(out[0]);
    peer->pid = -1;
    return nullptr;
  }
  peer->stdinFd = in[1];
  std::string line;
  char c;
  while (::read(out[0], &c, 1) == 1 && c != '\n') {
    line.push_back(c);
  }
  ::close(out[0]);
  nlohmann::json j = nlohmann::json::parse(line, nullptr, false);
  if (!j.is_object() || !j.contains("endpoint")) {
    return nullptr;
  }
  peer->endpoint = j["endpoint"];
  peer->key = j["key"];
  peer->secret = j["secret"];
  peer->instance = j["instance"];
  peer->region = j["region"];
  return peer;
}

MotoPeer* SharedMoto() {
  static std::unique_ptr<MotoPeer> peer = MotoPeer::Start();
  return peer.get();
}

ImdsStub::ImdsStub(std::map<std::string, std::string> documents)
    : documents_(std::move(documents)) {
  server_.Put("/latest/api/token", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    ++tokens_;
    if (req.get_header_value("X-aws-ec2-metadata-token-ttl-seconds").empty()) {
      res.status = 400;
      return;
    }
    res.set_content("stub-token-" + std::to_string(tokens_), "text/plain");
  });
  server_.Get(R"(/latest/(.*))", [this](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu_);
    const std::string path = req.matches[1];
    ++hits_[path];
    if (req.get_header_value("X-aws-ec2-metadata-token") !=
        "stub-token-" + std::to_string(tokens_)) {
      res.status = 401;
      return;
    }
    auto it = documents_.find(path);
    if (it == documents_.end()) {
      res.status = 404;
      return;
    }
    res.set_content(it->second, "text/plain");
  });
  port_ = server_.bind_to_any_port("127.0.0.1");
  thread_ = std::thread([this] { server_.listen_after_bind(); });
  // A stop() that comes before the listening loop has started is lost, and the join in the
  // destructor would then wait for ever: be sure it runs before the stub is used.
  while (!server_.is_running()) {
    std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
}

ImdsStub::~ImdsStub() {
  server_.stop();
  thread_.join();
}

int ImdsStub::Hits(const std::string& path) {
  std::lock_guard<std::mutex> lock(mu_);
  return hits_[path];
}

int ImdsStub::TokenRequests() {
  std::lock_guard<std::mutex> lock(mu_);
  return tokens_;
}

void ImdsStub::Set(const std::string& path, const std::string& body) {
  std::lock_guard<std::mutex> lock(mu_);
  documents_[path] = body;
}

std::string Fixture(const std::string& name) {
  return hux::testing::ReadFile(hux::testing::SourceDir() / "tests/fixtures/aws" / name);
}

}  // namespace hux::aws::testing
