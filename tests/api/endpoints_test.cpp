#include "api/endpoints.h"

#include <cmath>

#include <gtest/gtest.h>

#include "api/client.h"
#include "api/json_bodies.h"
#include "api/json_out.h"
#include "fake_service.h"
#include "golden.h"

namespace hux::api {
namespace {

using testing::FakeService;
using testing::Gunzip;
using testing::HttplibTransport;

class EndpointsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.Ok()) {
      GTEST_SKIP() << "cannot bind a loopback HTTP server";
    }
    client_.SetBaseUri(service_.BaseUri());
  }
  // The last request's body, decompressed.
  std::string lastBody() { return Gunzip(http_.Last().body); }

  FakeService service_;
  HttplibTransport http_;
  Client client_{http_, "tok"};
};

TEST_F(EndpointsTest, AgentCallsUseTheirMethodsPathsAndBodies) {
  AgentStatus st;
  st.Pid = 4242;
  st.Version = "1.8.447";
  st.Started = 1700000000;
  st.Sha = "abc123";
  st.Ts = 1700000060;
  st.Tasks = std::vector<AgentTaskStatus>{{"stats.GetCpusStatus", "OK", "", 1700000059},
                                          {"SendLoop", "Warn", "slow <api> & \"more\"", 1700000001}};

  Event ev;
  ev.Start = 1700000000;
  ev.UUID = "0123456789abcdef0123456789abcdef";
  ev.Host = 18446744073709551615ull;
  ev.Type = "Agent Startup";
  ev.Level = "info";
  ev.Message = "hux-os-metrics starting version 1.8.447";

  ConfigData cfg;
  cfg.Elems["secret-key"] = ConfigElem{"hunter2", "flag", false};
  cfg.Elems["secret-empty"] = ConfigElem{"", "default", false};
  cfg.Elems["log-level"] = ConfigElem{"INFO", "env", false};
  cfg.Elems["api-token"] = ConfigElem{"tok", "flag", true};
  cfg.Elems["proxy-uri"] = ConfigElem{std::nullopt, "", false};

  TagsPayload tags;
  tags.Additions = std::vector<Tag>{{"env", "prod"}, {"team", "db"}};

  struct Case {
    const char* golden;
    std::function<ApiResult()> call;
    const char* method;
    const char* target;
  } cases[] = {
      {"api/checkin.json", [&] { return client_.Agents.CheckIn(42, "hux-os-metrics", st); }, "POST",
       "/api/v2/hosts/42/agents/hux-os-metrics/checkin"},
      {"api/get_config.json",
       [&] { return static_cast<ApiResult>(client_.Agents.GetConfig(42, "hux-os-metrics")); },
       "GET", "/api/v2/hosts/42/agents/hux-os-metrics/config"},
      {"api/report_config.json",
       [&] { return client_.Agents.ReportConfig(42, "hux-os-metrics", cfg); }, "PUT",
       "/api/v2/hosts/42/agents/hux-os-metrics/config/current?version=1"},
      {"api/send_profile.json",
       [&] { return client_.Agents.SendProfile(42, "hux-os-metrics", "heap", "\x01\x02\x03\xffpprof"); },
       "POST", "/api/v2/hosts/42/agents/hux-os-metrics/profiles/heap"},
      {"api/event.json", [&] { return client_.Events.Create(ev); }, "POST", "/api/v2/events"},
      {"api/report_variables.json",
       [&] {
         return client_.Hosts.ReportVariables(42, {{"kern.ostype", "FreeBSD"}, {"hw.ncpu", "8"}});
       },
       "PUT", "/api/v2/hosts/42/variables"},
      {"api/modify_tags.json", [&] { return client_.Hosts.ModifyTags(42, tags); }, "PUT",
       "/api/v2/hosts/42/tags"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.golden);
    ApiResult r = c.call();
    ASSERT_TRUE(r.Ok()) << r.Err->Message();
    auto seen = service_.Last();
    EXPECT_EQ(seen.method, c.method);
    EXPECT_EQ(seen.path + (seen.query.empty() ? "" : "?" + seen.query), c.target);
    EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
    EXPECT_EQ(hux::testing::CompareGolden(c.golden, lastBody() + "\n"), "");
  }
  // The caller's records are as they were, except the event's group.
  EXPECT_EQ(*cfg.Elems["secret-key"].Value, "hunter2");
  EXPECT_EQ(ev.Group, "system");
}

TEST_F(EndpointsTest, EventKeepsItsGroupAndWritesOptionalKeysWhenSet) {
  Event ev;
  ev.Group = "disk";
  ev.Category = "c";
  ev.Action = "a";
  ev.Alert = 7;
  ev.Internal = true;
  ev.Resolved = true;
  ev.Digest = 12345678901234567890ull;
  ev.Duration = 1.5;
  ev.Score = 1e-7;
  ASSERT_TRUE(client_.Events.Create(ev).Ok());
  EXPECT_EQ(lastBody(),
            R"({"start":0,"uuid":"","host":0,"type":"","category":"c","group":"disk","metric":"",)"
            R"("duration":1.5,"level":"","score":1e-7,"digest":"12345678901234567890","message":"",)"
            R"("meta":"","action":"a","alert":7,"internal":true,"resolved":true})");
}

TEST_F(EndpointsTest, EventWithNaNIsNotSent) {
  Event ev;
  ev.Score = std::nan("");
  auto r = client_.Events.Create(ev);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err->Message(), "json: unsupported value: NaN");
  EXPECT_TRUE(service_.Seen().empty());
}

TEST_F(EndpointsTest, GetConfigDecodesFlatMapAndRejectsOtherShapes) {
  struct Case {
    const char* name;
    std::string answer;
    bool ok;
    ConfigMap want;
  } cases[] = {
      {"map", R"({"log-level":"DEBUG","tags":"a:b"})", true, {{"log-level", "DEBUG"}, {"tags", "a:b"}}},
      {"empty", "{}", true, {}},
      {"number value", R"({"log-level":5})", false, {}},
      {"list", R"(["a"])", false, {}},
      {"not json", "<html>", false, {}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.OnRequest([&](const testing::SeenRequest&, httplib::Response& res) {
      res.set_content(c.answer, "application/json");
    });
    auto r = client_.Agents.GetConfig(1, "hux-os-metrics");
    EXPECT_EQ(r.Ok(), c.ok);
    if (c.ok) {
      EXPECT_EQ(r.Value, c.want);
    }
  }
}

TEST_F(EndpointsTest, GetConfigIsAskedAlsoInDryRun) {
  client_.SetReadOnly(true);
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) {
    res.set_content(R"({"a":"b"})", "application/json");
  });
  auto r = client_.Agents.GetConfig(1, "x");
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r.Value.at("a"), "b");
  EXPECT_TRUE(client_.Agents.CheckIn(1, "x", AgentStatus{}).Ok());
  EXPECT_EQ(service_.Seen().size(), 1u);
}

TEST_F(EndpointsTest, ModifyTagsWritesAbsentListsAsNullAndEmptyAsEmpty) {
  TagsPayload none;
  ASSERT_TRUE(client_.Hosts.ModifyTags(1, none).Ok());
  EXPECT_EQ(lastBody(), R"({"additions":null,"removals":null})");
  TagsPayload empty{std::vector<Tag>{}, std::vector<std::string>{"old"}};
  ASSERT_TRUE(client_.Hosts.ModifyTags(1, empty).Ok());
  EXPECT_EQ(lastBody(), R"({"additions":[],"removals":["old"]})");
}

TEST_F(EndpointsTest, UnusedOperationsShapes) {
  service_.OnRequest([](const testing::SeenRequest& req, httplib::Response& res) {
    if (req.path.ends_with("/installtokens")) {
      res.set_content(R"({"id":0,"hash":"h","env":3})", "application/json");
    } else if (req.path.ends_with("/cluster")) {
      res.set_content(R"({"cluster":17})", "application/json");
    } else if (req.path.ends_with("/exclusions")) {
      res.set_header("X-HUX-Wait-Exclusion-Refresh", "max-age=600");
      res.set_content(R"({"data":["a","b"]})", "application/json");
    } else if (req.path.ends_with("/commands")) {
      res.set_content(R"({"data":[{"id":5,"command":"restart","result":""}]})", "application/json");
    } else if (req.path.find("/storage/") != std::string::npos && req.method == "GET") {
      res.set_content(std::string("\x00\x01raw", 5), "application/octet-stream");
    }
  });
  auto id = client_.Tokens.GetHostID();
  ASSERT_TRUE(id.Ok()) << id.Err->Message();
  EXPECT_EQ(id.Value.Env, 3u);

  auto cl = client_.Hosts.SetCluster(3, "  main \n");
  ASSERT_TRUE(cl.Ok()) << cl.Err->Message();
  EXPECT_EQ(cl.Value, 17);
  EXPECT_EQ(lastBody(), R"({"name":"main"})");

  auto ex = client_.Queries.GetWaitTypeExclusions({"postgres", "db", "15"});
  ASSERT_TRUE(ex.Ok());
  EXPECT_EQ(ex.Value.Refresh, std::chrono::seconds(600));
  EXPECT_EQ(ex.Value.List.Data->size(), 2u);
  EXPECT_EQ(service_.Last().query, "dbName=db&dbVersion=15&hostType=postgres");

  auto cmds = client_.Agents.ListCommands(3, "x");
  ASSERT_TRUE(cmds.Ok());
  ASSERT_EQ(cmds.Value.size(), 1u);
  EXPECT_EQ(cmds.Value[0].CommandText, "restart");

  auto sv = client_.Agents.GetStorageValue(3, "x", "k1");
  ASSERT_TRUE(sv.Ok());
  EXPECT_EQ(sv.Value, std::string("\x00\x01raw", 5));
  EXPECT_EQ(service_.Last().Header("Accept"), "application/octet-stream");

  ASSERT_TRUE(client_.Agents.SetStorageValue(3, "x", "k1", "bytes", 60).Ok());
  EXPECT_EQ(service_.Last().query, "expires=60");
  EXPECT_EQ(service_.Last().body, "bytes");  // not compressed
  EXPECT_EQ(service_.Last().Header("Content-Type"), "application/octet-stream");

  EXPECT_EQ(client_.Hosts.GetCredentials(3, "").Err->Message(), "empty host type");

  std::vector<HostMetrics> series{{7, std::vector<MetricSeries>{{"m", 10, std::vector<MetricPoint>{{10, 0.5}}}}}};
  auto packed = client_.Metrics.GetSeriesCompressed(series);
  ASSERT_TRUE(packed.Ok());
  auto back = client_.Metrics.UncompressSeries(packed.Value());
  ASSERT_TRUE(back.Ok());
  EXPECT_EQ((*(*back.Value()[0].Metrics)[0].Points)[0].Y, 0.5);
}

TEST_F(EndpointsTest, PingNeedsExactly200) {
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) { res.status = 204; });
  auto r = client_.Ping.AuthPing();
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err->Message(), "HTTP Status Code: 204 No Content");
  EXPECT_EQ(service_.Last().query, "auth=1");
  EXPECT_EQ(client_.GetStats().RequestCount, 1u);
}

TEST(EndpointChecks, HostIdAnswersAreValidated) {
  FakeService service;
  if (!service.Ok()) {
    GTEST_SKIP() << "cannot bind a loopback HTTP server";
  }
  HttplibTransport http;
  Client c(http, "tok");
  c.SetBaseUri(service.BaseUri());
  struct Case {
    std::string answer;
    std::string err;
  } cases[] = {
      {R"({"id":1,"hash":"","env":1})", "invalid API response: blank Hash"},
      {R"({"id":5,"hash":"tok","env":1})", "invalid API response: expected ID=0 for invariant token"},
      {R"({"id":0,"hash":"tok","env":0})", "invalid API response: expected Env>0"},
      {R"({"id":5,"hash":"other","env":2})", ""},
  };
  for (const auto& cs : cases) {
    SCOPED_TRACE(cs.answer);
    service.OnRequest([&](const testing::SeenRequest&, httplib::Response& res) {
      res.set_content(cs.answer, "application/json");
    });
    auto r = c.Tokens.GetHostID();
    EXPECT_EQ(r.Ok() ? "" : r.Err->Message(), cs.err);
  }
}

TEST(EndpointChecks, WaitExclusionRefresh) {
  struct Case {
    const char* header;
    long seconds;
  } cases[] = {{"max-age=600", 600}, {"max-age=0", 86400}, {"", 86400},
               {"max-age=x", 86400}, {"no-cache", 86400}, {"max-age=-5", 86400}};
  for (const auto& c : cases) {
    SCOPED_TRACE(c.header);
    EXPECT_EQ(WaitExclusionRefresh(c.header), std::chrono::seconds(c.seconds));
  }
}

TEST(JsonBodies, MaskingCoversSecretPrefixAndSensitiveMark) {
  ConfigData in;
  in.Elems["secret-a"] = {"x", "", false};
  in.Elems["secret-b"] = {"", "", false};
  in.Elems["secret-c"] = {std::nullopt, "", false};
  in.Elems["plain"] = {"visible", "", false};
  in.Elems["api-token"] = {"tok", "", true};
  ConfigData out = MaskConfig(in);
  EXPECT_EQ(out.Elems["secret-a"].Value, "secret");
  EXPECT_EQ(out.Elems["secret-b"].Value, "");
  EXPECT_EQ(out.Elems["secret-c"].Value, std::nullopt);
  EXPECT_EQ(out.Elems["plain"].Value, "visible");
  EXPECT_EQ(out.Elems["api-token"].Value, "secret");
  EXPECT_TRUE(out.Elems["api-token"].Sensitive);
}

}  // namespace
}  // namespace hux::api
