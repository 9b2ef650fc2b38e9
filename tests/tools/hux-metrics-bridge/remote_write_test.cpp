#include <gtest/gtest.h>
#include <httplib.h>

#include <atomic>
#include <cstring>
#include <map>
#include <mutex>
#include <thread>

#ifdef HUX_HAVE_SNAPPY
#include <snappy-c.h>
#endif

#include "net_test_util.h"
#include "remote_write.h"
#include "runtime/clock.h"
#include "temp_dir.h"

namespace hux::bridge {
namespace {

using namespace std::chrono_literals;

// The few protobuf reads a WriteRequest needs, written from the wire format itself.
struct Reader {
  std::string_view s;
  std::uint64_t varint() {
    std::uint64_t v = 0;
    for (int shift = 0; !s.empty(); shift += 7) {
      auto b = static_cast<unsigned char>(s[0]);
      s.remove_prefix(1);
      v |= std::uint64_t{b & 0x7fu} << shift;
      if (!(b & 0x80)) {
        break;
      }
    }
    return v;
  }
  // Calls fn(field, wire type, bytes or 8-byte value) for each field.
  template <class F>
  void fields(F fn) {
    while (!s.empty()) {
      std::uint64_t tag = varint();
      int field = static_cast<int>(tag >> 3);
      int wire = static_cast<int>(tag & 7);
      if (wire == 2) {
        auto n = varint();
        fn(field, wire, s.substr(0, n), 0);
        s.remove_prefix(n);
      } else if (wire == 1) {
        std::uint64_t v = 0;
        std::memcpy(&v, s.data(), 8);
        s.remove_prefix(8);
        fn(field, wire, std::string_view(), v);
      } else {
        fn(field, wire, std::string_view(), varint());
      }
    }
  }
};

struct Series {
  std::vector<std::pair<std::string, std::string>> labels;
  std::vector<std::pair<double, std::int64_t>> samples;
};

std::vector<Series> decode(std::string_view body) {
  std::vector<Series> out;
  Reader{body}.fields([&](int f, int, std::string_view ts, std::uint64_t) {
    if (f != 1) {
      return;
    }
    Series series;
    Reader{ts}.fields([&](int f2, int, std::string_view m, std::uint64_t) {
      if (f2 == 1) {
        std::pair<std::string, std::string> l;
        Reader{m}.fields([&](int f3, int, std::string_view b, std::uint64_t) {
          (f3 == 1 ? l.first : l.second) = std::string(b);
        });
        series.labels.push_back(l);
      } else if (f2 == 2) {
        std::pair<double, std::int64_t> smp{0, 0};
        Reader{m}.fields([&](int f3, int, std::string_view, std::uint64_t v) {
          if (f3 == 1) {
            std::memcpy(&smp.first, &v, 8);
          } else {
            smp.second = static_cast<std::int64_t>(v);
          }
        });
        series.samples.push_back(smp);
      }
    });
    out.push_back(series);
  });
  return out;
}

Point point(std::shared_ptr<const FamilyInfo> fam, std::uint64_t host, std::string label, double v,
            std::int64_t ms) {
  Point p;
  p.family = std::move(fam);
  p.suffix = p.family->kind == Kind::kCounter ? 1 : 0;
  p.host = host;
  if (!label.empty()) {
    p.labelName = p.family->name.find("_ps_") != std::string::npos ? "program" : "device";
  }
  p.labelValue = std::move(label);
  p.value = v;
  p.timestampMs = ms;
  return p;
}

std::shared_ptr<const FamilyInfo> family(std::string name, Kind kind) {
  auto f = std::make_shared<FamilyInfo>();
  f->name = std::move(name);
  f->kind = kind;
  return f;
}

TEST(WriteRequestTest, GroupsPointsBySeriesWithSortedLabels) {
  auto disk = family("hux_os_disk_read_bytes", Kind::kCounter);
  auto ps = family("hux_os_ps_count_processes", Kind::kGauge);
  std::vector<Point> pts = {point(disk, 7, "ada0", 2, 2000), point(ps, 7, "sshd", 0, 1000),
                            point(disk, 7, "ada0", 1, 1000), point(disk, 8, "ada0", 5, 1000)};
  auto got = decode(EncodeWriteRequest(pts));
  ASSERT_EQ(got.size(), 3u);
  using L = std::vector<std::pair<std::string, std::string>>;
  EXPECT_EQ(
      got[0].labels,
      (L{{"__name__", "hux_os_disk_read_bytes_total"}, {"device", "ada0"}, {"host_id", "7"}}));
  EXPECT_EQ(got[0].samples, (std::vector<std::pair<double, std::int64_t>>{{1, 1000}, {2, 2000}}));
  EXPECT_EQ(got[1].labels[2], (std::pair<std::string, std::string>{"host_id", "8"}));
  // program sorts after host_id; a zero value is the field left out, read back as 0.
  EXPECT_EQ(got[2].labels,
            (L{{"__name__", "hux_os_ps_count_processes"}, {"host_id", "7"}, {"program", "sshd"}}));
  EXPECT_EQ(got[2].samples[0].first, 0);
  EXPECT_EQ(got[2].samples[0].second, 1000);
}

#ifdef HUX_HAVE_SNAPPY
std::string unsnappy(const std::string& in) {
  std::size_t n = 0;
  if (snappy_uncompressed_length(in.data(), in.size(), &n) != SNAPPY_OK) {
    return "<bad snappy>";
  }
  std::string out(n, '\0');
  if (snappy_uncompress(in.data(), in.size(), out.data(), &n) != SNAPPY_OK) {
    return "<bad snappy>";
  }
  return out;
}

// A remote-write receiver that answers each request with the next status of its script
// (then 200), and keeps what it was sent.
struct Receiver {
  httplib::Server svr;
  std::thread thread;
  int port = 0;
  std::mutex mu;
  std::vector<int> script;
  std::vector<std::vector<Series>> bodies;  // of the requests answered 2xx
  std::vector<std::map<std::string, std::string>> headers;
  std::atomic<int> requests{0};

  Receiver() {
    svr.Post("/api/v1/write", [this](const httplib::Request& req, httplib::Response& res) {
      std::lock_guard lock(mu);
      ++requests;
      std::map<std::string, std::string> h;
      for (const auto& [k, v] : req.headers) {
        h[k] = v;
      }
      headers.push_back(h);
      int status = 200;
      if (!script.empty()) {
        status = script.front();
        script.erase(script.begin());
      }
      res.status = status;
      if (status == 429) {
        res.set_header("Retry-After", "0");
      }
      if (status / 100 == 2) {
        bodies.push_back(decode(unsnappy(req.body)));
      }
    });
    port = svr.bind_to_any_port("127.0.0.1");
    thread = std::thread([this] { svr.listen_after_bind(); });
    while (!svr.is_running()) {
      std::this_thread::sleep_for(5ms);
    }
  }
  ~Receiver() {
    svr.stop();
    thread.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port) + "/api/v1/write"; }
};

RemoteWriteOptions fast(const std::string& url) {
  RemoteWriteOptions o;
  o.url = url;
  o.flushInterval = 20ms;
  o.minBackoff = 5ms;
  o.maxBackoff = 20ms;
  o.requestTimeout = 5s;
  return o;
}

// Waits for the writer's thread to get there. The bound is wall time, and far beyond what
// any of these takes: a loaded machine (a sanitizer build beside a parallel test run, on two
// cores) stretches a TLS handshake or a retry from milliseconds to seconds.
template <class F>
bool eventually(F f) {
  const auto until = std::chrono::steady_clock::now() + 60s;
  while (!f()) {
    if (std::chrono::steady_clock::now() >= until) {
      return false;
    }
    std::this_thread::sleep_for(10ms);
  }
  return true;
}

std::vector<Point> points(int n, std::int64_t ms0 = 1000) {
  auto fam = family("hux_a", Kind::kGauge);
  std::vector<Point> out;
  for (int i = 0; i < n; ++i) {
    out.push_back(point(fam, 1, "", i, ms0 + i * 1000));
  }
  return out;
}

TEST(RemoteWriterTest, RetriesServerErrorsAndTooManyRequestsThenSends) {
  Receiver rx;
  rx.script = {503, 429, 500};
  hux::testing::TempDir dir;
  auto o = fast(rx.url());
  o.bearerTokenFile = dir.WriteFile("token", "s3cret\n");
  auto w = RemoteWriter::Create(o, runtime::SystemClock());
  ASSERT_TRUE(w.Ok()) << w.Err().Message();
  (*w)->Start();
  auto pts = points(3);
  (*w)->Enqueue(pts);
  ASSERT_TRUE(eventually([&] { return (*w)->Stats().sent.load() == 3; }));
  EXPECT_EQ((*w)->Stats().retries.load(), 3u);
  EXPECT_EQ((*w)->Stats().requests.load(), 4u);
  (*w)->Stop(1s);
  std::lock_guard lock(rx.mu);
  ASSERT_EQ(rx.bodies.size(), 1u);
  ASSERT_EQ(rx.bodies[0].size(), 1u);
  EXPECT_EQ(rx.bodies[0][0].samples.size(), 3u);
  const auto& h = rx.headers.back();
  EXPECT_EQ(h.at("Content-Encoding"), "snappy");
  EXPECT_EQ(h.at("Content-Type"), "application/x-protobuf");
  EXPECT_EQ(h.at("X-Prometheus-Remote-Write-Version"), "0.1.0");
  EXPECT_EQ(h.at("Authorization"), "Bearer s3cret");
}

TEST(RemoteWriterTest, DropsWhatTheStoreRefusesAndCountsIt) {
  Receiver rx;
  rx.script = {400};
  hux::testing::TempDir dir;
  auto o = fast(rx.url());
  o.username = "user";
  o.passwordFile = dir.WriteFile("pw", "pa:ss");
  auto w = RemoteWriter::Create(o, runtime::SystemClock());
  ASSERT_TRUE(w.Ok());
  (*w)->Start();
  auto pts = points(2);
  (*w)->Enqueue(pts);
  ASSERT_TRUE(eventually(
      [&] { return (*w)->Stats().dropped[static_cast<int>(DropReason::kRejected)].load() == 2; }));
  auto more = points(1);
  (*w)->Enqueue(more);
  ASSERT_TRUE(eventually([&] { return (*w)->Stats().sent.load() == 1; }));
  EXPECT_EQ((*w)->Stats().retries.load(), 0u);
  (*w)->Stop(1s);
  std::lock_guard lock(rx.mu);
  EXPECT_EQ(rx.headers.back().at("Authorization"), "Basic dXNlcjpwYTpzcw==");
}

TEST(RemoteWriterTest, BoundedQueueWhileTheStoreIsAway) {
  // Nothing listens there: every attempt fails and is retried, the queue fills, the rest
  // is dropped, and what is left when it stops is counted too.
  auto o = fast("http://127.0.0.1:" + std::to_string(hux::net::testing::FreePort()) + "/w");
  o.queueCapacity = 10;
  o.batchSize = 4;
  auto w = RemoteWriter::Create(o, runtime::SystemClock());
  ASSERT_TRUE(w.Ok());
  (*w)->Start();
  auto pts = points(25);
  (*w)->Enqueue(pts);
  ASSERT_TRUE(eventually([&] { return (*w)->Stats().retries.load() >= 2; }));
  EXPECT_EQ((*w)->Stats().dropped[static_cast<int>(DropReason::kQueueFull)].load(), 15u);
  EXPECT_LE((*w)->QueueLength(), 10u);
  (*w)->Stop(50ms);
  const auto& s = (*w)->Stats();
  EXPECT_EQ(s.sent.load(), 0u);
  EXPECT_EQ(s.dropped[static_cast<int>(DropReason::kShutdown)].load(), 10u);
  EXPECT_EQ((*w)->QueueLength(), 0u);
}

TEST(RemoteWriterTest, VerifiesTheStoresCertificateByDefault) {
  hux::net::testing::TestPki pki;
  ASSERT_TRUE(pki.error.empty()) << pki.error;
  httplib::SSLServer svr(pki.certFile.c_str(), pki.keyFile.c_str());
  std::atomic<int> got{0};
  svr.Post("/w", [&](const httplib::Request&, httplib::Response& res) {
    ++got;
    res.status = 204;
  });
  int port = svr.bind_to_any_port("127.0.0.1");
  std::thread t([&] { svr.listen_after_bind(); });
  while (!svr.is_running()) {
    std::this_thread::sleep_for(5ms);
  }
  const std::string url = "https://localhost:" + std::to_string(port) + "/w";
  {
    auto w = RemoteWriter::Create(fast(url), runtime::SystemClock());
    ASSERT_TRUE(w.Ok());
    (*w)->Start();
    auto pts = points(1);
    (*w)->Enqueue(pts);
    ASSERT_TRUE(eventually([&] { return (*w)->Stats().retries.load() >= 1; }));
    (*w)->Stop(0ms);
    EXPECT_EQ((*w)->Stats().sent.load(), 0u);
    EXPECT_EQ(got.load(), 0);  // the handshake failed: an unknown CA
  }
  hux::testing::TempDir dir;
  auto o = fast(url);
  o.caFile = dir.WriteFile("ca.pem", pki.caPem);
  auto w = RemoteWriter::Create(o, runtime::SystemClock());
  ASSERT_TRUE(w.Ok());
  (*w)->Start();
  auto pts = points(1);
  (*w)->Enqueue(pts);
  EXPECT_TRUE(eventually([&] { return (*w)->Stats().sent.load() == 1; }));
  (*w)->Stop(1s);
  // Gone before the server stops: the server waits out its keep-alive time on a connection
  // the writer's transport still holds open.
  w->reset();
  svr.stop();
  t.join();
}
#endif

TEST(RemoteWriterTest, CreateChecksItsOptions) {
  RemoteWriteOptions o;
  o.url = "ftp://127.0.0.1/x";
  EXPECT_FALSE(RemoteWriter::Create(o, runtime::SystemClock()).Ok());
  o.url = "http://127.0.0.1:1/x";
  o.passwordFile = "/nonexistent";
  EXPECT_FALSE(RemoteWriter::Create(o, runtime::SystemClock()).Ok());  // no user name
}

}  // namespace
}  // namespace hux::bridge
