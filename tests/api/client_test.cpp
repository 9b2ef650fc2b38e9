#include "api/client.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "fake_service.h"
#include "net/transport.h"
#include "net_test_util.h"

namespace hux::api {
namespace {

using testing::FakeService;
using testing::Gunzip;
using testing::HttplibTransport;

class RecordingLogger final : public Logger {
 public:
  void Warnf(const std::string& line) override { lines.push_back(line); }
  std::vector<std::string> lines;
};

class ClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!service_.Ok()) {
      GTEST_SKIP() << "cannot bind a loopback HTTP server";
    }
    client_.SetBaseUri(service_.BaseUri());
    client_.SetLogger(&log_);
  }
  FakeService service_;
  HttplibTransport http_;
  Client client_{http_, "tok-123"};
  RecordingLogger log_;
};

TEST_F(ClientTest, RequestCarriesUrlHeadersAndGzipJsonBody) {
  nlohmann::json doc;
  std::map<std::string, std::string> query{{"b", "x y"}, {"a", "1&2"}};
  auto r = client_.MakeRequest("POST", "/hosts/7/things", &query,
                               RequestBody::Json(R"({"k":"v"})"), ResponseTarget::None());
  ASSERT_TRUE(r.Ok()) << r.Err->Message();
  auto seen = service_.Last();
  EXPECT_EQ(seen.method, "POST");
  EXPECT_EQ(seen.path, "/api/v2/hosts/7/things");
  EXPECT_EQ(seen.query, "a=1%262&b=x+y");
  EXPECT_EQ(seen.Header("Authorization"), "Bearer tok-123");
  EXPECT_EQ(seen.Header("User-Agent"), "pellmoss-go-api-client/v0.2.4");
  EXPECT_EQ(seen.Header("Accept"), "application/json");
  EXPECT_EQ(seen.Header("Cache-Control"), "no-cache, no-store");
  EXPECT_EQ(seen.Header("Pragma"), "no-cache");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(seen.Header("Content-Encoding"), "gzip");
  std::string sent = http_.Last().body;
  EXPECT_EQ(Gunzip(sent), R"({"k":"v"})");
  EXPECT_EQ(seen.body, R"({"k":"v"})");  // the server could undo the gzip encoding
  EXPECT_EQ(r.Response->Status, "200 OK");

  auto s = client_.GetStats();
  EXPECT_EQ(s.RequestCount, 1u);
  EXPECT_EQ(s.BytesTotal, sent.size());
  EXPECT_EQ(s.BytesSent.at("hosts"), sent.size());
}

TEST_F(ClientTest, RequestWithoutBodyHasNoEncodingAndCountsNoBytes) {
  auto r = client_.MakeRequest("GET", "/ping", nullptr, RequestBody::None(), ResponseTarget::None());
  ASSERT_TRUE(r.Ok());
  auto seen = service_.Last();
  EXPECT_EQ(seen.path, "/api/v2/ping");
  EXPECT_EQ(seen.query, "");
  EXPECT_EQ(seen.Header("Content-Encoding"), "");
  EXPECT_EQ(seen.Header("Content-Type"), "application/json");
  EXPECT_EQ(client_.GetStats().RequestCount, 1u);
  EXPECT_TRUE(client_.GetStats().BytesSent.empty());
}

TEST_F(ClientTest, DryRunAnswersWritesWithoutNetworkButPerformsReads) {
  client_.SetReadOnly(true);
  for (const char* method : {"PUT", "POST", "DELETE"}) {
    SCOPED_TRACE(method);
    auto r = client_.MakeRequest(method, "/hosts/1/tags", nullptr, RequestBody::Json("{}"),
                                 ResponseTarget::None());
    ASSERT_TRUE(r.Ok());
    ASSERT_TRUE(r.Response.has_value());
    EXPECT_EQ(r.Response->StatusCode, 200);
    EXPECT_EQ(r.Response->Status, "200 OK");
  }
  EXPECT_TRUE(service_.Seen().empty());
  EXPECT_EQ(client_.GetStats().RequestCount, 0u);

  auto g = client_.MakeRequest("GET", "/hosts/1/config", nullptr, RequestBody::None(),
                               ResponseTarget::None());
  EXPECT_TRUE(g.Ok());
  EXPECT_EQ(service_.Seen().size(), 1u);
  EXPECT_EQ(client_.GetStats().RequestCount, 1u);
}

TEST_F(ClientTest, ErrorStatusStillDecodesBodyAndNamesCompressedSize) {
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) {
    res.status = 404;
    res.set_content(R"({"error":"no such host"})", "application/json");
  });
  nlohmann::json doc;
  auto r = client_.MakeRequest("PUT", "/hosts/9", nullptr, RequestBody::Json(R"({"a":1})"),
                               ResponseTarget::Json(doc));
  ASSERT_FALSE(r.Ok());
  std::size_t sent = http_.Last().body.size();
  EXPECT_EQ(r.Err->Message(),
            "HTTP Status Code: 404 Not Found [sending " + std::to_string(sent) + " bytes]");
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_EQ(r.Response->StatusCode, 404);
  EXPECT_EQ(doc["error"], "no such host");
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ClientTest, NoContentWithTargetIsNotAnError) {
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) { res.status = 204; });
  nlohmann::json doc;
  auto r = client_.MakeRequest("GET", "/x", nullptr, RequestBody::None(), ResponseTarget::Json(doc));
  EXPECT_TRUE(r.Ok()) << r.Err->Message();
  EXPECT_EQ(r.Response->StatusCode, 204);
  EXPECT_TRUE(doc.is_null());
}

TEST_F(ClientTest, UnexpectedPayloadIsLoggedPrintableAndShort) {
  std::string body = std::string("ok\x01\xff\"q\"\\") + std::string(100, 'z');
  service_.OnRequest([&](const testing::SeenRequest&, httplib::Response& res) {
    res.set_content(body, "text/plain");
  });
  auto r = client_.MakeRequest("POST", "/events", nullptr, RequestBody::Json("{}"),
                               ResponseTarget::None());
  ASSERT_TRUE(r.Ok());
  ASSERT_EQ(log_.lines.size(), 1u);
  std::string shown = "ok..\\\"q\\\"\\\\" + std::string(42, 'z');
  EXPECT_EQ(log_.lines[0], "POST /events unexpected payload[" + std::to_string(body.size()) +
                               "] \"" + shown + "\"");

  // No logger, or an empty body: nothing to say.
  log_.lines.clear();
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) { res.status = 200; });
  (void)client_.MakeRequest("POST", "/events", nullptr, RequestBody::Json("{}"), ResponseTarget::None());
  EXPECT_TRUE(log_.lines.empty());
}

TEST_F(ClientTest, TokenEchoedByServiceIsBlankedInWarning) {
  service_.OnRequest([](const testing::SeenRequest& req, httplib::Response& res) {
    res.set_content("you said " + req.Header("Authorization"), "text/plain");
  });
  (void)client_.MakeRequest("POST", "/events", nullptr, RequestBody::Json("{}"), ResponseTarget::None());
  ASSERT_EQ(log_.lines.size(), 1u);
  EXPECT_EQ(log_.lines[0].find("tok-123"), std::string::npos) << log_.lines[0];
  EXPECT_NE(log_.lines[0].find("Bearer *******"), std::string::npos) << log_.lines[0];
}

TEST_F(ClientTest, RedirectIsNotFollowed) {
  service_.OnRequest([&](const testing::SeenRequest& req, httplib::Response& res) {
    if (req.path.find("/elsewhere") == std::string::npos) {
      res.set_redirect(service_.BaseUri() + "/v2/elsewhere", 302);
    }
  });
  auto r = client_.MakeRequest("GET", "/hosts/1/config", nullptr, RequestBody::None(),
                               ResponseTarget::None());
  ASSERT_FALSE(r.Ok());
  EXPECT_NE(r.Err->Message().find("api-client does not follow HTTP redirects"), std::string::npos)
      << r.Err->Message();
  EXPECT_EQ(r.Err->Message().rfind("Get \"http://127.0.0.1:", 0), 0u) << r.Err->Message();
  ASSERT_TRUE(r.Response.has_value());
  EXPECT_EQ(r.Response->StatusCode, 302);
  EXPECT_EQ(service_.Seen().size(), 1u);
}

TEST_F(ClientTest, MetaHeadersLoseTheirPrefix) {
  service_.OnRequest([](const testing::SeenRequest&, httplib::Response& res) {
    res.set_header("X-Hux-Meta-Foo", "bar");
    res.set_header("x-hux-meta-next-page", "2");
    res.set_header("X-Other", "no");
  });
  auto r = client_.MakeRequest("GET", "/", nullptr, RequestBody::None(), ResponseTarget::None());
  ASSERT_TRUE(r.Ok());
  auto meta = r.Response->Meta();
  EXPECT_EQ(meta, (std::map<std::string, std::string>{{"Foo", "bar"}, {"Next-Page", "2"}}));
}

TEST_F(ClientTest, HostileAnswersAreErrorsNotCrashes) {
  struct Case {
    const char* name;
    std::string body;
  } cases[] = {
      {"invalid json", "{\"a\": tru"},
      {"garbage", "\xff\xfe<html>"},
      {"deep nesting", std::string(200000, '[') + std::string(200000, ']')},
      {"truncated string", "\"abc"},
      {"number beyond a double", "{\"hostId\": 1e999}"},
      {"text after the document", "{} {}"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    service_.OnRequest([&](const testing::SeenRequest&, httplib::Response& res) {
      res.set_content(c.body, "application/json");
    });
    nlohmann::json doc;
    auto r = client_.MakeRequest("GET", "/x", nullptr, RequestBody::None(), ResponseTarget::Json(doc));
    ASSERT_FALSE(r.Ok());
    EXPECT_LT(r.Err->Message().size(), 300u);
  }
}

TEST_F(ClientTest, TransportFailureHasNoResponseAndIsCounted) {
  client_.SetBaseUri("http://127.0.0.1:1/api");  // nothing listens on port 1
  auto r = client_.MakeRequest("POST", "/events", nullptr, RequestBody::Json("{}"),
                               ResponseTarget::None());
  EXPECT_FALSE(r.Ok());
  EXPECT_FALSE(r.Response.has_value());
  EXPECT_EQ(client_.GetStats().RequestCount, 1u);
}

// A transport that fails with a message quoting the request's headers.
class LeakyTransport final : public net::HttpClient {
 public:
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch*) override {
    std::string all;
    for (const auto& h : req.headers) {
      all += h.name + ": " + h.value + "; ";
    }
    return runtime::Error("proxy refused request with " + all);
  }
};

TEST(ClientSecrets, TokenNeverInErrorText) {
  LeakyTransport http;
  Client c(http, "s3cr3t-token");
  c.SetBaseUri("http://127.0.0.1:9/api");
  auto r = c.MakeRequest("GET", "/x", nullptr, RequestBody::None(), ResponseTarget::None());
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err->Message().find("s3cr3t-token"), std::string::npos) << r.Err->Message();
  EXPECT_NE(r.Err->Message().find("Bearer [token]"), std::string::npos);
}

// What a peer sends loses every copy of the token; our own texts keep their addresses even
// when the token is as short as "1".
TEST(ClientSecrets, PeerTextsAreScrubbedOwnTextsAreNot) {
  net::testing::ScriptedServer service([](net::testing::PeerSocket& peer) {
    std::string head = peer.ReadHeader();
    std::string token = head.substr(head.find("Bearer ") + 7);
    token = token.substr(0, token.find('\r'));
    peer.Write("HTTP/1.1 500 Rejected " + token + "\r\nContent-Length: 0\r\n\r\n");
  });
  runtime::RealClock clock;
  auto transport = net::Transport::Create({}, clock);
  ASSERT_TRUE(transport.Ok());
  for (const std::string token : {"s3cr3t-token", "1"}) {
    SCOPED_TRACE(token);
    Client c(**transport, token);
    c.SetBaseUri("http://" + service.Address() + "/api");
    auto r = c.MakeRequest("GET", "/config", nullptr, RequestBody::None(), ResponseTarget::None());
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err->Message(), "HTTP Status Code: 500 Rejected [token] [sending 0 bytes]");
    EXPECT_EQ(r.Response->Status, "500 Rejected [token]");

    const int closed = net::testing::FreePort();
    c.SetBaseUri("http://127.0.0.1:" + std::to_string(closed) + "/api");
    auto down = c.MakeRequest("GET", "/config", nullptr, RequestBody::None(),
                              ResponseTarget::None());
    ASSERT_FALSE(down.Ok());
    EXPECT_NE(down.Err->Message().find("dial tcp 127.0.0.1:" + std::to_string(closed) +
                                       ": connect: Connection refused"),
              std::string::npos)
        << down.Err->Message();
  }
}

// Answers every request 200 with an empty object and keeps the URLs asked for.
class RecordingHttp final : public net::HttpClient {
 public:
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch*) override {
    urls.push_back(req.url);
    net::HttpResponse r;
    r.status = 200;
    r.reason = "200 OK";
    return r;
  }
  std::vector<std::string> urls;
};

TEST(ClientHelpers, QueryStrings) {
  struct Case {
    const char* name;
    std::optional<std::map<std::string, std::string>> query;
    std::string want;
  } cases[] = {
      {"absent", std::nullopt, ""},
      {"empty", std::map<std::string, std::string>{}, ""},
      {"sorted", std::map<std::string, std::string>{{"z", "1"}, {"a", "2"}}, "?a=2&z=1"},
      {"escaped", std::map<std::string, std::string>{{"k y", "a/b=c+d~é"}},
       "?k+y=a%2Fb%3Dc%2Bd~%C3%A9"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    RecordingHttp http;
    Client client(http, "t");
    client.SetBaseUri("http://127.0.0.1:9");
    (void)client.MakeRequest("GET", "/q", c.query ? &*c.query : nullptr, RequestBody::None(),
                             ResponseTarget::None());
    EXPECT_EQ(http.urls, (std::vector<std::string>{"http://127.0.0.1:9/v2/q" + c.want}));
  }
}

TEST(ClientHelpers, BytesSentKeys) {
  struct Case {
    const char* path;
    const char* key;
  } cases[] = {
      {"/hosts/1/agents/x/checkin", "hosts"}, {"/hosts", "hosts"}, {"/events", "events"},
      {"/", "_"}, {"", "_"}, {"events", "_"}, {"//x", "_"}, {"/ping?auth=1", "ping?auth=1"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.path);
    RecordingHttp http;
    Client client(http, "t");
    client.SetBaseUri("http://127.0.0.1:9");
    (void)client.MakeRequest("POST", c.path, nullptr, RequestBody::Json("{}"),
                             ResponseTarget::None());
    EXPECT_EQ(http.urls.size(), 1u);
    const auto sent = client.GetStats().BytesSent;
    EXPECT_EQ(sent.size(), 1u);
    EXPECT_EQ(sent.count(c.key), 1u);
  }
}

TEST(ClientStats, PackageTotalsAddUpClientsAndSurviveTheirEnd) {
  FakeService service;
  if (!service.Ok()) {
    GTEST_SKIP() << "cannot bind a loopback HTTP server";
  }
  HttplibTransport http;
  Stats before = GetStats();
  {
    Client a(http, "a");
    Client b(http, "b");
    a.SetBaseUri(service.BaseUri());
    b.SetBaseUri(service.BaseUri());
    (void)a.MakeRequest("POST", "/events", nullptr, RequestBody::Json("{}"), ResponseTarget::None());
    (void)b.MakeRequest("PUT", "/hosts/1/tags", nullptr, RequestBody::Json("{}"), ResponseTarget::None());
    (void)b.MakeRequest("PUT", "/hosts/1/tags", nullptr, RequestBody::Json("{}"), ResponseTarget::None());
    Stats mid = GetStats();
    EXPECT_EQ(mid.RequestCount - before.RequestCount, 3u);
    EXPECT_EQ(mid.BytesTotal - before.BytesTotal,
              a.GetStats().BytesTotal + b.GetStats().BytesTotal);
    EXPECT_EQ(mid.BytesSent["hosts"] - before.BytesSent["hosts"], b.GetStats().BytesSent["hosts"]);
  }
  Stats after = GetStats();
  EXPECT_EQ(after.RequestCount - before.RequestCount, 3u);
}

}  // namespace
}  // namespace hux::api
