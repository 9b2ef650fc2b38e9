// The Cloud Monitoring calls against a loopback stand-in of the API, and the readers of
// its answers on JSON taken from the service.

#include "cloud/gcp/metric_client.h"

#include <gtest/gtest.h>

#include "fake_google.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"
#include "test_env.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::EnvOf;
using testing::FakeServer;
using testing::JsonAnswer;

std::string fixture(const std::string& name) {
  return hux::testing::ReadFile(hux::testing::SourceDir() / "tests/fixtures/gcp" / name);
}

class FixedTokens final : public TokenSource {
 public:
  runtime::Result<Token> Fetch(runtime::Latch*) override {
    Token t;
    t.accessToken = "ya29.fixed";
    return t;
  }
};

runtime::WallTime at(const char* rfc3339) { return ParseRfc3339(rfc3339).Value(); }

TEST(MonitoringJsonTest, Rfc3339AsGoogleWritesIt) {
  struct Case {
    const char* in;
    std::int64_t unixNanos;  // -1: an error
  };
  const Case cases[] = {
      {"2019-10-01T12:25:00Z", 1'569'932'700'000'000'000},
      {"2014-10-02T15:01:23.045123456Z", 1'412'262'083'045'123'456},
      {"2014-10-02T15:01:23.045Z", 1'412'262'083'045'000'000},
      {"2014-10-02T15:01:23+05:30", 1'412'242'283'000'000'000},
      {"2014-10-02T15:01:23-01:00", 1'412'265'683'000'000'000},
      {"2014-10-02 15:01:23Z", -1},
      {"2014-10-02T15:01:23", -1},
      {"2014-02-30T15:01:23Z", -1},
      {"2014-10-02T15:01:23.Z", -1},
      // Valid for protobuf, but beyond what 64 bits of nanoseconds hold.
      {"9999-12-31T23:59:59Z", -1},
      {"0001-01-01T00:00:00Z", -1},
      {"2261-12-31T23:59:59Z", 9'214'646'399'000'000'000},
  };
  for (const auto& c : cases) {
    auto t = ParseRfc3339(c.in);
    if (c.unixNanos < 0) {
      EXPECT_FALSE(t.Ok()) << c.in;
      continue;
    }
    ASSERT_TRUE(t.Ok()) << c.in;
    // To the precision of the platform's wall clock (nanoseconds here, microseconds on
    // FreeBSD's libc++).
    EXPECT_EQ(*t, runtime::WallTime(std::chrono::duration_cast<runtime::WallTime::duration>(
                      std::chrono::nanoseconds(c.unixNanos))))
        << c.in;
  }
  EXPECT_EQ(FormatRfc3339(at("2019-10-01T12:25:00.9Z")), "2019-10-01T12:25:00Z");
}

TEST(MonitoringJsonTest, ReadsTheServicesAnswers) {
  auto d = ParseDescriptorPage(fixture("metric_descriptors_compute.json"));
  ASSERT_TRUE(d.Ok()) << d.Err().Message();
  ASSERT_EQ(d->metricDescriptors.size(), 3u);
  const auto& cpu = d->metricDescriptors[1];
  EXPECT_EQ(cpu.type, "compute.googleapis.com/instance/cpu/usage_time");
  EXPECT_EQ(cpu.unit, "s{CPU}");
  EXPECT_EQ(cpu.valueType, "DOUBLE");
  EXPECT_EQ(cpu.metricKind, "DELTA");
  EXPECT_FALSE(d->nextPageToken.empty());

  auto g = ParseTimeSeriesPage(fixture("time_series_cpu_utilization.json"));
  ASSERT_TRUE(g.Ok()) << g.Err().Message();
  ASSERT_EQ(g->timeSeries.size(), 1u);
  const auto& ts = g->timeSeries[0];
  EXPECT_EQ(ts.metricType, "compute.googleapis.com/instance/cpu/utilization");
  EXPECT_EQ(ts.metricLabels.at("instance_name"), "instance-1");
  EXPECT_EQ(ts.resourceLabels.at("zone"), "us-central1-a");
  ASSERT_EQ(ts.points.size(), 2u);
  EXPECT_EQ(ts.points[0].interval->startTime, at("2019-10-01T12:25:00Z"));
  EXPECT_EQ(ts.points[0].interval->endTime, at("2019-10-01T12:25:00Z"));
  EXPECT_EQ(ts.points[0].value->kind, TypedValue::Kind::kDouble);
  EXPECT_DOUBLE_EQ(ts.points[0].value->doubleValue, 0.0041224284852319215);
  EXPECT_TRUE(g->nextPageToken.empty());

  // 64-bit integers come as texts.
  auto n = ParseTimeSeriesPage(fixture("time_series_received_bytes.json"));
  ASSERT_TRUE(n.Ok()) << n.Err().Message();
  const auto& p = n->timeSeries.at(0).points.at(1);
  EXPECT_EQ(p.value->kind, TypedValue::Kind::kInt64);
  EXPECT_EQ(p.value->int64Value, 91244);
  EXPECT_EQ(p.interval->startTime, at("2019-10-01T12:23:00Z"));

  // An empty answer ({}: no series in the window) and broken ones.
  EXPECT_TRUE(ParseTimeSeriesPage("{}")->timeSeries.empty());
  EXPECT_FALSE(ParseTimeSeriesPage(R"({"timeSeries": {}})").Ok());
  auto cut = ParseTimeSeriesPage(R"({"timeSeries": [)");
  ASSERT_FALSE(cut.Ok());
  EXPECT_EQ(cut.Err().Message(), "monitoring: the timeSeries answer: unexpected end of JSON input");
  auto deep = ParseDescriptorPage(std::string(200, '[') + std::string(200, ']'));
  ASSERT_FALSE(deep.Ok());
  EXPECT_EQ(deep.Err().Message(),
            "monitoring: the metricDescriptors answer: JSON input nested deeper than 128 levels");
  EXPECT_FALSE(ParseTimeSeriesPage(
                   R"({"timeSeries":[{"points":[{"value":{"int64Value":"12x"}}]}]})")
                   .Ok());
  EXPECT_FALSE(ParseTimeSeriesPage("<html>").Ok());
}

class MetricClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Ok());
    http_ = testing::DirectTransport(clock_);
  }
  MetricClient client(TokenSourcePtr tokens = std::make_shared<FixedTokens>()) {
    return MetricClient(*http_, clock_, api_.Url(""), std::move(tokens));
  }
  runtime::MonoTime in10s() { return clock_.Monotonic() + 10s; }

  runtime::ManualClock clock_;
  FakeServer api_;
  std::shared_ptr<net::Transport> http_;
};

TEST_F(MetricClientTest, DescriptorsArriveOverPagesWithTheFilterAndTheToken) {
  const std::string path = "/v3/projects/my-project/metricDescriptors";
  api_.On(path, [](const testing::Seen& r, httplib::Response& res) {
    if (r.Param("pageToken").empty()) {
      JsonAnswer(res, 200, fixture("metric_descriptors_compute.json"));
    } else {
      JsonAnswer(res, 200, R"({"metricDescriptors":[{"type":"compute.googleapis.com/instance/uptime",
        "metricKind":"DELTA","valueType":"DOUBLE","unit":"s{uptime}"}]})");
    }
  });
  auto c = client();
  std::vector<std::string> types;
  ListMetricDescriptorsRequest req{"projects/my-project",
                                   R"(metric.type=starts_with("compute.googleapis.com/"))", ""};
  for (;;) {
    auto page = c.ListMetricDescriptors(req, in10s(), nullptr);
    ASSERT_TRUE(page.Ok()) << page.error->Text();
    for (const auto& d : page.value.metricDescriptors) {
      types.push_back(d.type);
    }
    if (page.value.nextPageToken.empty()) {
      break;
    }
    req.pageToken = page.value.nextPageToken;
  }
  EXPECT_EQ(types, (std::vector<std::string>{"compute.googleapis.com/instance/cpu/utilization",
                                             "compute.googleapis.com/instance/cpu/usage_time",
                                             "compute.googleapis.com/instance/network/received_bytes_count",
                                             "compute.googleapis.com/instance/uptime"}));
  auto seen = api_.Requests(path);
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Param("filter"), R"(metric.type=starts_with("compute.googleapis.com/"))");
  EXPECT_EQ(seen[1].Param("pageToken"),
            "CkBwcm9qZWN0cy9lbGFzdGljLW1ldHJpY2JlYXQvbWV0cmljRGVzY3JpcHRvcnMvY29tcHV0ZS5nb29nbGVhcGlzLmNvbQ");
  EXPECT_EQ(seen[0].Header("authorization"), "Bearer ya29.fixed");
}

TEST_F(MetricClientTest, TimeSeriesRequestCarriesTheWindow) {
  const std::string path = "/v3/projects/my-project/timeSeries";
  api_.On(path, [](const testing::Seen&, httplib::Response& res) {
    JsonAnswer(res, 200, fixture("time_series_cpu_utilization.json"));
  });
  auto c = client();
  ListTimeSeriesRequest req{"projects/my-project",
                            R"(metric.type="compute.googleapis.com/instance/cpu/utilization" AND metric.labels.instance_name="instance-1")",
                            at("2019-10-01T12:20:00Z"), at("2019-10-01T12:26:00Z"), ""};
  auto page = c.ListTimeSeries(req, in10s(), nullptr);
  ASSERT_TRUE(page.Ok()) << page.error->Text();
  EXPECT_EQ(page.value.timeSeries.at(0).points.size(), 2u);
  auto r = api_.Requests(path).at(0);
  EXPECT_EQ(r.Param("filter"), req.filter);
  EXPECT_EQ(r.Param("interval.startTime"), "2019-10-01T12:20:00Z");
  EXPECT_EQ(r.Param("interval.endTime"), "2019-10-01T12:26:00Z");
}

TEST_F(MetricClientTest, ErrorAnswersKeepTheirCanonicalCode) {
  struct Case {
    int status;
    std::string body;
    Code code;
    std::string message;
  };
  const Case cases[] = {
      {400,
       R"({"error":{"code":400,"message":"The supplied filter does not specify a valid combination of metric and monitored resource descriptors. The query will not return any time series.","errors":[{"message":"The supplied filter does not specify a valid combination of metric and monitored resource descriptors. The query will not return any time series.","domain":"global","reason":"badRequest"}],"status":"INVALID_ARGUMENT"}})",
       Code::kInvalidArgument,
       "The supplied filter does not specify a valid combination of metric and monitored "
       "resource descriptors. The query will not return any time series."},
      {404, R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
       Code::kNotFound, "Requested entity was not found."},
      {403,
       R"({"error":{"code":403,"message":"Permission monitoring.timeSeries.list denied (or the resource may not exist).","status":"PERMISSION_DENIED"}})",
       Code::kPermissionDenied,
       "Permission monitoring.timeSeries.list denied (or the resource may not exist)."},
      {503, "<html><body>Service Unavailable</body></html>", Code::kUnavailable,
       "unexpected HTTP status 503"},
      {429, "", Code::kResourceExhausted, "unexpected HTTP status 429"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.status);
    api_.On("*", [&](const testing::Seen&, httplib::Response& res) { JsonAnswer(res, c.status, c.body); });
    auto page = client().ListTimeSeries({"projects/p", "f", {}, {}, ""}, in10s(), nullptr);
    ASSERT_FALSE(page.Ok());
    EXPECT_EQ(page.error->code, c.code);
    EXPECT_EQ(page.error->message, c.message);
  }
  EXPECT_EQ((RpcError{Code::kNotFound, "gone"}).Text(), "rpc error: code = NotFound desc = gone");

  // No server, a cancelled call, a spent deadline.
  MetricClient none(*http_, clock_, "http://" + testing::ClosedLoopbackPort(), nullptr);
  EXPECT_EQ(none.ListTimeSeries({"projects/p", "f", {}, {}, ""}, in10s(), nullptr).error->code,
            Code::kUnavailable);
  runtime::Latch cancelled;
  cancelled.Close();
  EXPECT_EQ(client().ListTimeSeries({"projects/p", "f", {}, {}, ""}, in10s(), &cancelled).error->code,
            Code::kCanceled);
  EXPECT_EQ(client().ListTimeSeries({"projects/p", "f", {}, {}, ""}, clock_.Monotonic(), nullptr)
                .error->code,
            Code::kDeadlineExceeded);
}

TEST_F(MetricClientTest, EmulatorHostIsPlainHttpWithoutCredentials) {
  api_.On("*", [](const testing::Seen&, httplib::Response& res) { JsonAnswer(res, 200, "{}"); });
  auto tokens = std::make_shared<FixedTokens>();
  auto emulated = MetricClient::FromEnvironment(
      *http_, clock_, EnvOf({{kMonitoringEmulatorEnv, api_.HostPort()}}), tokens);
  EXPECT_EQ(emulated->Endpoint(), "http://" + api_.HostPort());
  ASSERT_TRUE(emulated->ListMetricDescriptors({"projects/p", "f", ""}, in10s(), nullptr).Ok());
  EXPECT_EQ(api_.Requests().at(0).Header("authorization"), "");

  auto real = MetricClient::FromEnvironment(*http_, clock_, EnvOf({}), tokens);
  EXPECT_EQ(real->Endpoint(), "https://monitoring.googleapis.com");
  EXPECT_TRUE(real->SendsCredentials());
}

}  // namespace
}  // namespace hux::gcp
