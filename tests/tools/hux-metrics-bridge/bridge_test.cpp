#include "bridge.h"

#include <arpa/inet.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <fstream>
#include <thread>

#include "aggregator/binary_encoding.h"
#include "aggregator/client.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"
#include "text/utf8.h"

namespace hux::bridge {
namespace {

// Datagrams recorded from the real agent: a 4-byte big-endian length, then the bytes.
std::vector<std::vector<std::uint8_t>> recorded(const std::string& name) {
  std::ifstream f(hux::testing::SourceDir() / "tests/fixtures/bridge" / name, std::ios::binary);
  std::vector<std::vector<std::uint8_t>> out;
  unsigned char len[4];
  while (f.read(reinterpret_cast<char*>(len), 4)) {
    std::size_t n = (std::size_t{len[0]} << 24) | (len[1] << 16) | (len[2] << 8) | len[3];
    std::vector<std::uint8_t> d(n);
    f.read(reinterpret_cast<char*>(d.data()), static_cast<std::streamsize>(n));
    out.push_back(std::move(d));
  }
  return out;
}

std::span<const std::uint8_t> bytes(std::string_view s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::uint64_t malformedCount(const Bridge& b, Malformed m) {
  return b.Stats().malformed[static_cast<int>(m)].load();
}

class BridgeFixture : public ::testing::Test {
 protected:
  runtime::ManualClock clock;
  Bridge bridge{BridgeOptions{}, clock};
};

TEST_F(BridgeFixture, TakesTheAgentsDatagramsOfBothEncodings) {
  for (const char* file : {"agent_binary.datagrams", "agent_plain.datagrams"}) {
    SCOPED_TRACE(file);
    Bridge b(BridgeOptions{}, clock);
    auto grams = recorded(file);
    ASSERT_GT(grams.size(), 20u);
    for (const auto& g : grams) {
      b.HandleDatagram(g, false);
    }
    for (int m = 0; m < static_cast<int>(Malformed::kCount); ++m) {
      EXPECT_EQ(malformedCount(b, static_cast<Malformed>(m)), 0u);
    }
    const StoreStats& s = b.GetStore().Stats();
    for (int r = 1; r < static_cast<int>(Refusal::kCount); ++r) {
      EXPECT_EQ(s.refused[r].load(), 0u) << RefusalReason(static_cast<Refusal>(r));
    }
    const std::string page = b.Page(Format::kText004);
    for (const char* want : {"hux_os_cpu_user_seconds_total{host_id=\"7\"} ",
                             "hux_os_disk_read_bytes_total{host_id=\"7\",device=\"",
                             "hux_os_net_good_octets_recvd_total{host_id=\"7\",device=\"",
                             "hux_os_ps_count_processes{host_id=\"7\",program=\"",
                             "hux_agents_hux_os_metrics_metrics_sent_count_total{host_id=\"7\"}",
                             "hux_metrics_bridge_datagrams_total "}) {
      EXPECT_NE(page.find(want), std::string::npos) << want;
    }
    // Every name the agent sends is in the reference.
    EXPECT_EQ(page.find("not in the metrics reference"), std::string::npos);
  }
}

TEST_F(BridgeFixture, CountsMalformedDatagramsAndGoesOn) {
  std::vector<std::uint8_t> big(MaxDatagramSize() + 1, 'a');
  bridge.HandleDatagram(big, false);
  bridge.HandleDatagram(bytes("x 1 g"), true);  // cut by the receive buffer
  // A binary header that promises more than came, and one cut inside itself.
  std::vector<std::uint8_t> cut = {0x00, 0x40, 0x00, 0x01, 0, 0, 0, 0, 0, 0, 0, 7, 0, 0, 0, 1};
  bridge.HandleDatagram(cut, false);
  bridge.HandleDatagram(std::span(cut).first(5), false);
  bridge.HandleDatagram(bytes("7 a.b notanumber g\n"), false);
  bridge.HandleDatagram(bytes("7 a.b 1 q\n"), false);
  bridge.HandleDatagram(bytes("7 a.b 1 g\n"), false);
  EXPECT_EQ(malformedCount(bridge, Malformed::kOversized), 2u);
  EXPECT_EQ(malformedCount(bridge, Malformed::kTruncated), 2u);
  EXPECT_EQ(malformedCount(bridge, Malformed::kUndecodable), 2u);
  const std::string page = bridge.Page(Format::kText004);
  EXPECT_NE(page.find("hux_a_b{host_id=\"7\"} 1\n"), std::string::npos);
  EXPECT_NE(page.find("hux_metrics_bridge_datagrams_malformed_total{reason=\"truncated\"} 2\n"),
            std::string::npos)
      << page;
  EXPECT_NE(page.find("hux_metrics_bridge_datagrams_total 7\n"), std::string::npos);
  EXPECT_NE(page.find("hux_metrics_bridge_series 1\n"), std::string::npos);
}

TEST_F(BridgeFixture, NameOverTheBinaryLimitFromThePlainEncodingIsRefused) {
  std::string line = "7 " + std::string(300, 'n') + " 1 g\n";
  bridge.HandleDatagram(bytes(line), false);
  EXPECT_EQ(bridge.GetStore().Stats().refused[static_cast<int>(Refusal::kNameTooLong)].load(), 1u);
  EXPECT_NE(bridge.Page(Format::kText004)
                .find("hux_metrics_bridge_observations_refused_total{reason=\"name_too_long\"} 1"),
            std::string::npos);
}

// Program and device names are bytes to the kernel; Prometheus refuses a whole page over
// one label value or HELP text that is not UTF-8.
TEST_F(BridgeFixture, NamesThatAreNotUtf8ComeOutAsUtf8) {
  bridge.HandleDatagram(bytes("7 os.ps.caf\xe9.count 3 g\n"
                              "7 os.disk.ada\xc3\x28.bytes_read 1 d\n"
                              "7 os.ps.caf\xc3\xa9.count 4 g\n"
                              "7 odd.\xff 1 g\n"),
                        false);
  const std::string page = bridge.Page(Format::kText004);
  for (const char* want : {"hux_os_ps_count_processes{host_id=\"7\",program=\"caf\\\\xe9\"} 3\n",
                           "hux_os_ps_count_processes{host_id=\"7\",program=\"caf\xc3\xa9\"} 4\n",
                           "hux_os_disk_read_bytes_total{host_id=\"7\",device=\"ada\\\\xc3(\"} 1\n",
                           "# HELP hux_odd__ Sent as odd.\\\\xff "}) {
    EXPECT_NE(page.find(want), std::string::npos) << want;
  }
  for (std::size_t i = 0; i < page.size();) {
    const auto r = text::DecodeRune(page, i);
    ASSERT_FALSE(r.rune == text::kRuneError && r.size == 1)
        << "not UTF-8 at " << page.substr(i, 40);
    i += static_cast<std::size_t>(r.size);
  }
}

TEST_F(BridgeFixture, AnswersRequests) {
  bridge.HandleDatagram(bytes("7 a.b 1 g\n"), false);
  struct Case {
    std::string head;
    const char* status;
    const char* contains;
  };
  const Case cases[] = {
      {"GET /metrics HTTP/1.1\r\nHost: x\r\n\r\n", "HTTP/1.1 200 OK",
       "Content-Type: text/plain; version=0.0.4; charset=utf-8"},
      {"GET /metrics?x=1 HTTP/1.1\r\naccept: application/openmetrics-text;version=1.0.0\r\n\r\n",
       "HTTP/1.1 200 OK", "# EOF\n"},
      {"HEAD /metrics HTTP/1.0\r\n\r\n", "HTTP/1.1 200 OK", "Content-Length: "},
      {"GET / HTTP/1.1\r\n\r\n", "HTTP/1.1 200 OK", "href=\"/metrics\""},
      {"GET /other HTTP/1.1\r\n\r\n", "HTTP/1.1 404", "not found"},
      {"POST /metrics HTTP/1.1\r\n\r\n", "HTTP/1.1 405", "only GET"},
      {"nonsense\r\n\r\n", "HTTP/1.1 400", "bad request"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.head);
    std::string a = bridge.Answer(c.head);
    EXPECT_EQ(a.rfind(c.status, 0), 0u) << a.substr(0, 60);
    EXPECT_NE(a.find(c.contains), std::string::npos);
  }
  EXPECT_EQ(bridge.Answer("HEAD /metrics HTTP/1.0\r\n\r\n").find("hux_a_b"), std::string::npos);
}

std::string httpGet(const std::string& hostPort, const std::string& path) {
  auto hp = aggregator::SplitHostPort(hostPort);
  int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_port = htons(static_cast<std::uint16_t>(std::stoi(hp->second)));
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  if (::connect(fd, reinterpret_cast<sockaddr*>(&a), sizeof a) != 0) {
    ::close(fd);
    return "";
  }
  std::string req = "GET " + path + " HTTP/1.1\r\nHost: x\r\n\r\n";
  (void)::send(fd, req.data(), req.size(), 0);
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::recv(fd, buf, sizeof buf, 0)) > 0) {
    out.append(buf, static_cast<std::size_t>(n));
  }
  ::close(fd);
  return out;
}

TEST(BridgeSocketTest, ReceivesOnUdpAndServesHttpUntilStopped) {
  BridgeOptions o;
  o.listenUdp = "127.0.0.1:0";
  o.listenHttp = "127.0.0.1:0";
  Bridge bridge(o, runtime::SystemClock());
  ASSERT_TRUE(bridge.Open().Ok());
  std::thread run([&] { bridge.Run(); });
  auto client = aggregator::NewClient("udp", bridge.UdpAddress());
  ASSERT_TRUE(client.Ok());
  telemetry::Observation ob{42, "os.cpu.loadavg", 2.5, 'g', 1700000000, 0};
  std::vector<std::uint8_t> buf(aggregator::kMaxDatagramSize);
  auto enc = aggregator::EncodeObservationsBinbuf(std::span(&ob, 1), buf);
  ASSERT_EQ(enc.n, 1u);
  // Sent again until the page shows it; bounded by wall time far beyond what it takes, as a
  // loaded machine may leave the receiver's thread unscheduled for seconds.
  std::string page;
  const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(60);
  while (page.find("hux_os_cpu_loadavg{host_id=\"42\"} 2.5") == std::string::npos &&
         std::chrono::steady_clock::now() < until) {
    (void)(*client)->Write(std::span<const std::uint8_t>(buf.data(), enc.length));
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
    page = httpGet(bridge.HttpAddress(), "/metrics");
  }
  EXPECT_NE(page.find("hux_os_cpu_loadavg{host_id=\"42\"} 2.5"), std::string::npos) << page;
  EXPECT_NE(page.find("Connection: close"), std::string::npos);
  bridge.Stop();
  run.join();
}

}  // namespace
}  // namespace hux::bridge
