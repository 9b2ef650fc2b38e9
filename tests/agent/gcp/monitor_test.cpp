// The metrics import against loopback stand-ins of the metadata server and the Cloud
// Monitoring API, on the manual clock: discovery, listing, one query per metric and minute
// at its own second, the removals, and the samples six minutes behind reaching a UDP peer
// through the agent's binary sender.

#include "agent/gcp/monitor.h"

#include <gtest/gtest.h>

#include <set>

#include "../../aggregator/udp_receiver.h"
#include "agent/gcp/monitor_internal.h"
#include "aggregator/decoder.h"
#include "aggregator/sender.h"
#include "cloud/gcp/credentials.h"
#include "fake_google.h"
#include "log/log.h"
#include "log_capture.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "series_fixture.h"
#include "telemetry/ts.h"
#include "temp_dir.h"
#include "test_env.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::EnvOf;
using testing::FakePoint;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::levelled;
using testing::seriesJson;

// Keeps `p` for the life of the test binary, reachable (no leak report): background tick
// tasks may still be winding down on a clock when its test is over.
template <class T>
T& keepForever(std::shared_ptr<T> p) {
  static auto* kept = new std::vector<std::shared_ptr<void>>;
  static std::mutex mu;
  std::lock_guard<std::mutex> lock(mu);
  kept->push_back(p);
  return *p;
}

class RecordingState final : public checkin::State {
 public:
  void CondOk(bool ok) override { add(ok ? "OK" : "ERROR"); }
  void Error(const std::string&) override { add("ERROR"); }
  void Exit() override { add("EXIT"); }
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override { add("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override { add("UNFINISHED"); }
  void Warn(const std::string&) override { add("WARN"); }
  std::vector<std::string> Words() {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }

 private:
  void add(std::string w) {
    std::lock_guard<std::mutex> l(mu_);
    words_.push_back(std::move(w));
  }
  std::mutex mu_;
  std::vector<std::string> words_;
  std::string name_ = "StackDriver";
};

// ---- The whole import ----------------------------------------------------------------

std::string typeOf(const std::string& filter) {
  auto a = filter.find('"');
  auto b = filter.find('"', a + 1);
  return a == std::string::npos || b == std::string::npos ? "" : filter.substr(a + 1, b - a - 1);
}

class MonitorTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(metadata_.Ok() && api_.Ok());
    if (!udp_.Ok()) {
      GTEST_SKIP() << "no UDP socket on loopback";
    }
    testing::ServeMetadata(metadata_, "my-project", "instance-1");
    serveApi();
  }

  void serveApi() {
    api_.On("/v3/projects/my-project/metricDescriptors", [](const testing::Seen& r,
                                                            httplib::Response& res) {
      auto d = [](const char* type, const char* kind, const char* vt, const char* unit) {
        return nlohmann::json{
            {"name", std::string("projects/my-project/metricDescriptors/") + type},
            {"type", type},
            {"metricKind", kind},
            {"valueType", vt},
            {"unit", unit}};
      };
      nlohmann::json page;
      if (r.Param("filter") == R"(metric.type=starts_with("monitoring.googleapis.com/"))") {
        page = nlohmann::json::object();
      } else if (r.Param("pageToken").empty()) {
        page = {
            {"metricDescriptors",
             {d("compute.googleapis.com/instance/cpu/utilization", "GAUGE", "DOUBLE", "10^2.%"),
              d("compute.googleapis.com/guest/cpu/usage_time", "CUMULATIVE", "DOUBLE", "s{CPU}")}},
            {"nextPageToken", "p2"}};
      } else {
        page = {{"metricDescriptors",
                 {d("compute.googleapis.com/instance/network/received_bytes_count", "DELTA",
                    "INT64", "By"),
                  d("compute.googleapis.com/instance/disk/write_ops_rate", "GAUGE", "DOUBLE",
                    "{request}/s"),
                  d("compute.googleapis.com/instance/integrity/policy_name", "GAUGE", "STRING", ""),
                  d("compute.googleapis.com/instance/uptime_total", "GAUGE", "DOUBLE", "s")}}};
      }
      JsonAnswer(res, 200, page.dump());
    });
    // Minutes 11:56 to 11:58 of each kind; a counter's points all start at its reset.
    series_["compute.googleapis.com/instance/cpu/utilization"] = {
        "GAUGE",
        "DOUBLE",
        {{"2026-12-20T11:57:00Z", "2026-12-20T11:57:00Z", R"({"doubleValue": 0.40})"},
         {"2026-12-20T11:58:00Z", "2026-12-20T11:58:00Z", R"({"doubleValue": 0.42})"}}};
    series_["compute.googleapis.com/guest/cpu/usage_time"] = {
        "CUMULATIVE",
        "DOUBLE",
        {{"2026-12-20T11:00:00Z", "2026-12-20T11:57:00Z", R"({"doubleValue": 1000})"},
         {"2026-12-20T11:00:00Z", "2026-12-20T11:58:00Z", R"({"doubleValue": 1600})"}}};
    series_["compute.googleapis.com/instance/network/received_bytes_count"] = {
        "DELTA",
        "INT64",
        {{"2026-12-20T11:56:00Z", "2026-12-20T11:57:00Z", R"({"int64Value": "60"})"},
         {"2026-12-20T11:57:00Z", "2026-12-20T11:58:00Z", R"({"int64Value": "120"})"}}};
    api_.On("/v3/projects/my-project/timeSeries", [this](const testing::Seen& r,
                                                         httplib::Response& res) {
      std::string type = typeOf(r.Param("filter"));
      auto it = series_.find(type);
      if (it == series_.end()) {
        JsonAnswer(
            res, 404,
            R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})");
        return;
      }
      // Points whose end lies in the window, as the service selects them.
      auto from = at(r.Param("interval.startTime").c_str());
      auto to = at(r.Param("interval.endTime").c_str());
      std::vector<FakePoint> in;
      for (const auto& p : it->second.points) {
        auto end = at(p.end.c_str());
        if (end > from && end <= to) {
          in.push_back(p);
        }
      }
      JsonAnswer(res, 200,
                 in.empty() ? "{}"
                            : R"({"timeSeries":[)" +
                                  seriesJson(type, in, it->second.kind.c_str(),
                                             it->second.valueType.c_str()) +
                                  "]}");
    });
  }

  // What the metric monitors tell the test; shared with them, since a monitor may still
  // be finishing when the test is over.
  struct Steps {
    runtime::Channel<std::string> started{100};
    runtime::Channel<std::string> queried{1000};
    std::string hold;  // a monitor that stops after a query while `holding`
    std::atomic<bool> holding{false};
    runtime::Latch held;
    runtime::Latch release;
  };

  MonitorEnv env() {
    return MonitorEnv{clock_,
                      EnvOf({{"HOME", home_.Str()},
                             {kMetadataHostEnv, metadata_.HostPort()},
                             {kMonitoringEmulatorEnv, api_.HostPort()}}),
                      http_,
                      nullptr,
                      [] { return 10; },
                      [steps = steps_](std::string_view step, const std::string& name) {
                        if (step == "started") {
                          steps->started.TrySend(name);
                          return;
                        }
                        if (name == steps->hold && steps->holding) {
                          steps->held.Close();
                          steps->release.Wait();
                        }
                        steps->queried.TrySend(name);
                      }};
  }

  // The gcp.* values the UDP peer received, by time stamp, until `stamps` stamps are seen.
  std::map<ts::Ts, std::map<std::string, double>> receive(size_t stamps) {
    std::map<ts::Ts, std::map<std::string, double>> out;
    while (out.size() < stamps) {
      auto d = udp_.Wait(5000ms);
      if (!d) {
        break;
      }
      auto decoded = aggregator::DecodeDatagram(*d);
      if (!decoded) {
        continue;
      }
      for (const auto& o : decoded->observations) {
        if (o.Name.rfind("gcp.", 0) == 0) {
          EXPECT_EQ(o.Type, 'g');
          EXPECT_EQ(o.Host, 42u);
          out[o.Timestamp][o.Name] = o.Value;
        }
      }
    }
    return out;
  }

  // Waits (real time) for `n` monitors to report `step`.
  void waitSteps(runtime::Channel<std::string>& ch, int n) {
    for (int i = 0; i < n; ++i) {
      bool got = false;
      runtime::Select()
          .Recv(ch, [&](std::optional<std::string> v) { got = v.has_value(); })
          .Deadline(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 10s, [] {})
          .Wait();
      ASSERT_TRUE(got) << "step " << i << " of " << n << " did not come";
    }
  }

  struct Series {
    std::string kind, valueType;
    std::vector<FakePoint> points;
  };

  runtime::ManualClock& clock_ =
      keepForever(std::make_shared<runtime::ManualClock>(at("2026-12-20T12:00:30Z")));
  net::Transport& http_ = keepForever(testing::DirectTransport(clock_));
  hux::testing::TempDir home_;
  FakeServer metadata_;
  FakeServer api_;
  aggregator::testing::UdpReceiver udp_;
  std::map<std::string, Series> series_;
  std::shared_ptr<Steps> steps_ = std::make_shared<Steps>();
};

TEST_F(MonitorTest, ImportsEachKindAndSendsItSixMinutesBehind) {
  const std::string gauge = "gcp.apis.compute.instance.cpu.utilization.percent";
  const std::string counter = "gcp.apis.compute.guest.cpu.usage_time.time_us";
  const std::string delta = "gcp.apis.compute.instance.network.received_bytes_count";
  constexpr int kWaiters = 6;
  hux::testing::LogCapture cap;
  SampleQueue queue(400);
  aggregator::DoneQueue senderDone(1);
  runtime::Task sender("sender", [&] {
    aggregator::SendGobsToAggregator(clock_, queue, &senderDone, udp_.Address(), "hux-os-metrics",
                                     nullptr);
  });
  auto ctx = std::make_shared<runtime::Latch>();
  RecordingState state;
  runtime::Latch monitorReturned;
  runtime::Status status;
  steps_->hold = gauge;
  runtime::Task monitor("monitor", [&] {
    status =
        Monitor(env(), ctx, "", 42, "", MonitoredResourceType::kComputeInstance, "", queue, state);
    monitorReturned.Close();
  });

  // Four metrics and the sender wait for their seconds of the minute, the binary sender for
  // its next sample.
  waitSteps(steps_->started, 4);
  ASSERT_TRUE(clock_.WaitForBlocked(kWaiters));
  clock_.AdvanceAndSettle(40s, kWaiters);  // 12:01:10, every metric's second
  waitSteps(steps_->queried, 4);
  auto first = api_.Requests("/v3/projects/my-project/timeSeries");
  ASSERT_EQ(first.size(), 4u);
  for (const auto& r : first) {
    EXPECT_EQ(r.Param("interval.startTime"), "2026-12-20T11:55:30Z");
    EXPECT_EQ(r.Param("interval.endTime"), "2026-12-20T12:01:10Z");
    EXPECT_NE(r.Param("filter").find(R"( AND metric.labels.instance_name="instance-1")"),
              std::string::npos);
  }

  // Minute 11:56 goes out at 12:02:59, stamped with the seconds of 12:02.
  clock_.AdvanceAndSettle(140s, kWaiters);  // 12:03:30
  auto m1 = receive(60);
  ASSERT_EQ(m1.size(), 60u);
  EXPECT_EQ(m1.begin()->first, ts::FromTime(at("2026-12-20T12:02:00Z")));
  EXPECT_EQ(m1.rbegin()->first, ts::FromTime(at("2026-12-20T12:02:59Z")));
  for (const auto& [stamp, values] : m1) {
    EXPECT_EQ(values, (std::map<std::string, double>{{delta, 1}})) << stamp;
  }

  // Minute 11:57: the gauge in percent, the counter's rate in microseconds per second,
  // the delta per second.
  clock_.AdvanceAndSettle(60s, kWaiters);
  auto m2 = receive(60);
  ASSERT_EQ(m2.size(), 60u);
  EXPECT_EQ(m2.begin()->first, ts::FromTime(at("2026-12-20T12:03:00Z")));
  EXPECT_EQ(m2.begin()->second,
            (std::map<std::string, double>{{gauge, 40}, {counter, 10'000'000}, {delta, 2}}));

  clock_.AdvanceAndSettle(60s, kWaiters);
  auto m3 = receive(60);
  ASSERT_EQ(m3.size(), 60u);
  EXPECT_EQ(m3.begin()->first, ts::FromTime(at("2026-12-20T12:04:00Z")));
  EXPECT_EQ(m3.begin()->second, (std::map<std::string, double>{{gauge, 42}}));
  EXPECT_EQ(state.Words().at(0), "OK");

  // Shutdown while the gauge's monitor is stuck: the import waits 2 s for it, then returns.
  steps_->holding = true;
  clock_.AdvanceAndSettle(40s, kWaiters);  // 12:06:10: the monitors query again
  ASSERT_TRUE(
      steps_->held.WaitUntil(runtime::SystemClock(), runtime::SystemClock().Monotonic() + 10s));
  ctx->Close();
  for (int i = 0; i < 400 && !monitorReturned.IsClosed(); ++i) {
    clock_.Advance(100ms);
    runtime::SystemClock().SleepFor(5ms);
  }
  ASSERT_TRUE(monitorReturned.IsClosed());
  steps_->release.Close();
  monitor.Join();
  EXPECT_TRUE(status.Ok());
  queue.Close();
  sender.Join();

  std::string log = levelled(cap.Text());
  for (const char* line : {
           "INFO Stackdriver configured to monitor ProjectID=\"\" ResourceType=1 ResourceID=\"\"",
           "INFO StackDriver ProjectID defaults to \"my-project\"",
           "INFO StackDriver ResourceID defaults to \"instance-1\"",
           "WARN StackDriver name conversion error for "
           "\"compute.googleapis.com/instance/disk/write_ops_rate\"  VALUETYPE:\"DOUBLE\"  "
           "UNIT:\"{request}/s\"  KIND:\"GAUGE\"",
           "INFO StackDriver: found 6 metrics; monitoring 4 of them",
           "INFO StackDriver metric \"compute.googleapis.com/instance/uptime_total\" "
           "(\"gcp.apis.compute.instance.uptime_total.time_us\") not found for resource "
           "\"instance-1\", removing",
           "INFO StackDriver metricSender exiting",
           "INFO StackDriver monitorMetric timeout",
       }) {
    EXPECT_NE(log.find(line), std::string::npos) << line << "\n" << log;
  }
  // A text metric is left out without a word.
  EXPECT_EQ(log.find("policy_name"), std::string::npos);
  EXPECT_EQ(log.find("monitorMetric finished"), std::string::npos);
}

TEST_F(MonitorTest, OffGoogleCloudItEndsAtOnceWithTheCredentialsError) {
  const std::string closed = testing::ClosedLoopbackPort();
  MonitorEnv e{clock_, EnvOf({{"HOME", home_.Str()}, {kMetadataHostEnv, closed}}), http_};
  SampleQueue queue(1);
  RecordingState state;
  auto t0 = clock_.Monotonic();
  auto status = Monitor(e, std::make_shared<runtime::Latch>(), "", 42, "",
                        MonitoredResourceType::kComputeInstance, "", queue, state);
  ASSERT_FALSE(status.Ok());
  EXPECT_NE(status.Err().Message().find(kNoDefaultCredentials), std::string::npos);
  EXPECT_EQ(clock_.Monotonic(), t0);
  EXPECT_TRUE(api_.Requests().empty());
  EXPECT_TRUE(state.Words().empty());
}

TEST_F(MonitorTest, WithoutAnyMetricItReturnsWhenTheListIsDone) {
  api_.On("/v3/projects/my-project/metricDescriptors",
          [](const testing::Seen&, httplib::Response& res) { JsonAnswer(res, 200, "{}"); });
  hux::testing::LogCapture cap;
  SampleQueue queue(1);
  RecordingState state;
  auto status = Monitor(env(), std::make_shared<runtime::Latch>(), "", 42, "",
                        MonitoredResourceType::kComputeInstance, "", queue, state);
  EXPECT_TRUE(status.Ok());
  EXPECT_NE(cap.Text().find("StackDriver: found 0 metrics; monitoring 0 of them"),
            std::string::npos);
  EXPECT_NE(cap.Text().find("StackDriver monitorMetric finished"), std::string::npos);
}

}  // namespace
}  // namespace hux::gcp
