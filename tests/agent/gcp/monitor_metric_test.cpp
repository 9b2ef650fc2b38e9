// One metric's query: answers that remove the metric or are retried, pages joined and sorted,
// only new points taken.

#include <gtest/gtest.h>

#include "agent/gcp/monitor_internal.h"
#include "fake_google.h"
#include "log/log.h"
#include "log_capture.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"
#include "series_fixture.h"
#include "telemetry/ts.h"
#include "test_env.h"

namespace hux::gcp {
namespace {

using namespace std::chrono_literals;
using testing::at;
using testing::FakePoint;
using testing::FakeServer;
using testing::JsonAnswer;
using testing::levelled;
using testing::seriesJson;

class QueryTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(api_.Ok());
    http_ = testing::DirectTransport(clock_);
    imp_ = std::make_shared<Import>(
        clock_, [] { return 10; }, nullptr, std::make_shared<runtime::Latch>(),
        std::make_unique<MetricClient>(*http_, clock_, api_.Url(""), nullptr),
        ResourceDescriptor{"my-project", MonitoredResourceType::kComputeInstance, "instance-1"});
  }
  MonitoredMetric metric(const char* kind) {
    MonitoredMetric m{
        {"compute.googleapis.com/instance/network/received_bytes_count", "By", "INT64", kind},
        "gcp.apis.compute.instance.network.received_bytes_count",
        1,
        *ValueAdaptorFor("INT64"),
        *MetricKindFromName(kind)};
    EXPECT_TRUE(imp_->registry.RegisterMetric(m.name, kind).Ok());
    return m;
  }

  runtime::ManualClock clock_{at("2026-12-20T12:01:10Z")};
  FakeServer api_;
  std::shared_ptr<net::Transport> http_;
  std::shared_ptr<Import> imp_;
};

TEST_F(QueryTest, AnswersThatRemoveTheMetricOrAreRetried) {
  const std::string type = "compute.googleapis.com/instance/network/received_bytes_count";
  std::vector<FakePoint> many;
  for (int i = 0; i < 1001; ++i) {
    many.push_back({"2026-12-20T11:57:00Z", "2026-12-20T11:58:00Z", R"({"int64Value": "1"})"});
  }
  struct Case {
    const char* name;
    int status;
    std::string body;
    bool keep;
    std::string line;
  };
  const Case cases[] = {
      {"invalid argument", 400,
       R"({"error":{"code":400,"message":"The supplied filter does not specify a valid combination of metric and monitored resource descriptors. The query will not return any time series.","status":"INVALID_ARGUMENT"}})",
       false,
       "INFO StackDriver metric \"" + type +
           "\" (\"gcp.apis.compute.instance.network.received_bytes_count\") failed with "
           "InvalidArgument for resource \"instance-1\", removing"},
      {"not found", 404,
       R"({"error":{"code":404,"message":"Requested entity was not found.","status":"NOT_FOUND"}})",
       false, "not found for resource \"instance-1\", removing"},
      {"unavailable: retried next minute", 503,
       R"({"error":{"code":503,"message":"The service is currently unavailable.","status":"UNAVAILABLE"}})",
       true,
       "WARN StackDriver ListTimeSeries(\"" + type +
           "\", 1797767770..1797768070) Next() code=14 (\"Unavailable\") err=\"rpc error: code = "
           "Unavailable desc = The service is currently unavailable.\""},
      {"a series without points", 200,
       R"({"timeSeries":[)" + seriesJson(type, {}, "DELTA", "INT64") + "]}", false,
       "returned no new points (current:0) and !iteratorDone, removing"},
      {"too many points", 200,
       R"({"timeSeries":[)" + seriesJson(type, many, "DELTA", "INT64") + "]}", false,
       "returned more than 1000 points for ("},
      {"a point two minutes long", 200,
       R"({"timeSeries":[)" +
           seriesJson(type,
                      {{"2026-12-20T11:57:00Z", "2026-12-20T11:59:00Z", R"({"int64Value": "7"})"}},
                      "DELTA", "INT64") +
           "]}",
       false,
       "StackDriver metric \"gcp.apis.compute.instance.network.received_bytes_count\" cannot be "
       "processed: misaligned (startTime="},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    api_.On("*", [&](const testing::Seen&, httplib::Response& res) {
      JsonAnswer(res, c.status, c.body);
    });
    auto m = metric("DELTA");
    runtime::WallTime last = at("2026-12-20T11:56:10Z");
    hux::testing::LogCapture cap;
    EXPECT_EQ(queryMetric(*imp_, m, "metric.type=\"x\"", last), c.keep);
    EXPECT_NE(levelled(cap.Text()).find(c.line), std::string::npos) << cap.Text();
  }
}

TEST_F(QueryTest, PagesAreJoinedSortedAndOnlyNewPointsTaken) {
  const std::string type = "compute.googleapis.com/instance/network/received_bytes_count";
  api_.On(
      "/v3/projects/my-project/timeSeries", [&](const testing::Seen& r, httplib::Response& res) {
        if (r.Param("pageToken").empty()) {
          JsonAnswer(
              res, 200,
              R"({"timeSeries":[)" +
                  seriesJson(
                      type,
                      {{"2026-12-20T11:55:00Z", "2026-12-20T11:56:00Z", R"({"int64Value":"600"})"},
                       {"2026-12-20T11:57:00Z", "2026-12-20T11:58:00Z", R"({"int64Value":"120"})"}},
                      "DELTA", "INT64") +
                  R"(],"nextPageToken":"next"})");
        } else {
          JsonAnswer(res, 200,
                     R"({"timeSeries":[)" +
                         seriesJson(type,
                                    {{"2026-12-20T11:56:00Z", "2026-12-20T11:57:00Z",
                                      R"({"int64Value":"60"})"}},
                                    "DELTA", "INT64") +
                         "]}");
        }
      });
  auto m = metric("DELTA");
  runtime::WallTime last = at("2026-12-20T11:56:00Z");
  EXPECT_TRUE(queryMetric(*imp_, m, "f", last));
  EXPECT_EQ(last, at("2026-12-20T11:58:00Z"));
  auto seen = api_.Requests("/v3/projects/my-project/timeSeries");
  ASSERT_EQ(seen.size(), 2u);
  EXPECT_EQ(seen[0].Param("interval.startTime"), "2026-12-20T11:56:00Z");
  EXPECT_EQ(seen[0].Param("interval.endTime"), "2026-12-20T12:01:10Z");
  EXPECT_EQ(seen[1].Param("pageToken"), "next");
  // The point that starts before the window's start is left out; the others are per second.
  EXPECT_FALSE(imp_->registry.TakeMinute(at("2026-12-20T11:55:00Z")).has_value());
  EXPECT_EQ(*imp_->registry.TakeMinute(at("2026-12-20T11:56:00Z")), (PendingMinute{{m.name, 1}}));
  EXPECT_EQ(*imp_->registry.TakeMinute(at("2026-12-20T11:57:00Z")), (PendingMinute{{m.name, 2}}));
}

}  // namespace
}  // namespace hux::gcp
