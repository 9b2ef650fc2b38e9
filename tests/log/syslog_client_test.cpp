#include "log/syslog_client.h"

#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/un.h>
#include <unistd.h>

#include <chrono>
#include <cstdio>
#include <algorithm>
#include <future>
#include <memory>
#include <string>
#include <thread>
#include <vector>

#include "temp_dir.h"

namespace hux::log {
namespace {

using namespace std::chrono_literals;

// A syslog service on a datagram socket of its own that reads only when told to.
class StalledService {
 public:
  explicit StalledService(const std::string& path) : path_(path) {
    fd_ = ::socket(AF_UNIX, SOCK_DGRAM, 0);
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    std::snprintf(addr.sun_path, sizeof(addr.sun_path), "%s", path.c_str());
    bound_ = fd_ >= 0 && ::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof(addr)) == 0;
  }
  ~StalledService() {
    if (fd_ >= 0) {
      ::close(fd_);
    }
  }
  bool Bound() const { return bound_; }
  // Everything queued now, one message per element.
  std::vector<std::string> Drain() {
    std::vector<std::string> got;
    char buf[2048];
    for (;;) {
      pollfd p{fd_, POLLIN, 0};
      if (::poll(&p, 1, 0) != 1) {
        return got;
      }
      ssize_t n = ::recv(fd_, buf, sizeof buf, 0);
      if (n <= 0) {
        return got;
      }
      got.emplace_back(buf, static_cast<size_t>(n));
    }
  }

 private:
  std::string path_;
  int fd_ = -1;
  bool bound_ = false;
};

TEST(SyslogClientTest, AServiceThatStopsReadingNeverHoldsTheSender) {
  testing::TempDir dir;
  const std::string path = dir.Str() + "/log.sock";
  StalledService service(path);
  if (!service.Bound()) {
    GTEST_SKIP() << "cannot bind a unix datagram socket at " << path;
  }
  auto dialed = SyslogClient::Dial(path, "hux-os-metrics");
  ASSERT_TRUE(dialed.Ok()) << dialed.Err().Message();
  std::shared_ptr<SyslogClient> client = std::move(dialed).Value();

  // Far more lines than the socket queues. A send that waits for room without a limit
  // never comes back: the sender runs on a thread of its own so that the test can say so.
  constexpr int kLines = 300;
  auto results = std::make_shared<std::promise<std::vector<bool>>>();
  std::future<std::vector<bool>> done = results->get_future();
  std::thread([client, results] {
    std::vector<bool> ok;
    for (int i = 0; i < kLines; ++i) {
      ok.push_back(client->Send("line " + std::to_string(i)).Ok());
    }
    results->set_value(ok);
  }).detach();
  ASSERT_EQ(done.wait_for(60s), std::future_status::ready)
      << "Send blocked on a service that does not read";
  std::vector<bool> ok = done.get();
  const auto sent = static_cast<size_t>(std::count(ok.begin(), ok.end(), true));
  ASSERT_GT(sent, 0u);
  ASSERT_LT(sent, ok.size());
  // Dropping starts at the first line without room and goes on while the service is stalled.
  EXPECT_TRUE(std::is_partitioned(ok.begin(), ok.end(), [](bool b) { return b; }));

  std::vector<std::string> queued = service.Drain();
  ASSERT_EQ(queued.size(), sent);
  const std::string pidText = std::to_string(::getpid());
  EXPECT_EQ(queued.front(), "<6>hux-os-metrics[" + pidText + "]: line 0\n");

  // Once the service reads again, the first message it gets says how many were lost.
  ASSERT_TRUE(client->Send("after").Ok());
  std::vector<std::string> after = service.Drain();
  ASSERT_EQ(after.size(), 2u);
  EXPECT_EQ(after[0], "<6>hux-os-metrics[" + pidText + "]: syslog: " +
                          std::to_string(kLines - sent) +
                          " messages dropped while the service was not reading\n");
  EXPECT_EQ(after[1], "<6>hux-os-metrics[" + pidText + "]: after\n");
  ASSERT_TRUE(client->Send("again").Ok());
  EXPECT_EQ(service.Drain(), std::vector<std::string>{"<6>hux-os-metrics[" + pidText + "]: again\n"});
}

}  // namespace
}  // namespace hux::log
