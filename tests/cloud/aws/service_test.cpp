// What every service call shares: the error forms, the retries and their waits, the endpoints.

#include "cloud/aws/service.h"

#include <gtest/gtest.h>

#include <deque>
#include <future>

#include "aws_test_support.h"
#include "cloud/aws/cloudwatch.h"
#include "cloud/aws/ec2.h"
#include "cloud/aws/ssm.h"
#include "runtime/manual_clock.h"

namespace hux::aws {
namespace {

using testing::TestEnv;

TEST(ServiceErrorTest, TheThreeErrorForms) {
  struct Case {
    const char* name;
    int status;
    const char* body;
    const char* want;
  };
  const Case cases[] = {
      // moto's answer to a bad signature (Query services).
      {"query xml", 403,
       "<?xml version=\"1.0\" encoding=\"utf-8\"?>\n<ErrorResponse><Errors><Error><Code>"
       "SignatureDoesNotMatch</Code><Message>The request signature we calculated does not "
       "match the signature you provided.</Message><Type>Sender</Type></Error></Errors>"
       "</ErrorResponse>",
       "SignatureDoesNotMatch: The request signature we calculated does not match the "
       "signature you provided. (status code: 403)"},
      // AWS's documented CloudWatch/STS form.
      {"error response", 400,
       "<ErrorResponse xmlns=\"http://monitoring.amazonaws.com/doc/2010-08-01/\"><Error>"
       "<Type>Sender</Type><Code>InvalidParameterValue</Code><Message>bad period</Message>"
       "</Error><RequestId>5e7b0e9a-example</RequestId></ErrorResponse>",
       "InvalidParameterValue: bad period (status code: 400, request id: 5e7b0e9a-example)"},
      // AWS's documented EC2 form.
      {"ec2", 400,
       "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error><Code>"
       "InvalidInstanceID.NotFound</Code><Message>The instance ID 'i-1a2b3c4d' does not "
       "exist</Message></Error></Errors><RequestID>ea966190-f9aa-478e-9ede-example</RequestID>"
       "</Response>",
       "InvalidInstanceID.NotFound: The instance ID 'i-1a2b3c4d' does not exist (status code: "
       "400, request id: ea966190-f9aa-478e-9ede-example)"},
      // JSON 1.1 (SSM).
      {"json", 400,
       "{\"__type\":\"com.amazonaws.ssm#ParameterNotFound\",\"message\":\"Parameter /x not "
       "found.\"}",
       "ParameterNotFound: Parameter /x not found. (status code: 400)"},
      {"no body", 503, "", "HTTP 503 (status code: 503)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(ServiceError(c.status, c.body, "").Message(), c.want);
  }
}

// A service that answers from a script, one answer per request, and counts the requests.
class ScriptedService {
 public:
  struct Answer {
    int status;
    std::string body;
  };
  explicit ScriptedService(std::deque<Answer> script) : script_(std::move(script)) {
    server_.Post("/", [this](const httplib::Request&, httplib::Response& res) {
      std::lock_guard<std::mutex> lock(mu_);
      ++hits_;
      Answer a = script_.empty() ? Answer{500, ""} : script_.front();
      if (!script_.empty()) {
        script_.pop_front();
      }
      res.status = a.status;
      res.set_content(a.body,
                      a.body.rfind("<", 0) == 0 ? "text/xml" : "application/x-amz-json-1.1");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    while (!server_.is_running()) {  // a stop() before the loop starts would be lost
      std::this_thread::yield();
    }
  }
  ~ScriptedService() {
    server_.stop();
    thread_.join();
  }
  std::string Endpoint() const { return "http://127.0.0.1:" + std::to_string(port_); }
  int Hits() {
    std::lock_guard<std::mutex> lock(mu_);
    return hits_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  std::deque<Answer> script_;
  int hits_ = 0;
};

// Runs `call` while a manual clock stands in for time: whenever the call waits on the clock
// (the back-off between attempts) the clock jumps past the longest possible wait. `waits`
// counts those waits.
template <class F>
auto withManualTime(runtime::ManualClock& clock, int& waits, F call) {
  auto done = std::async(std::launch::async, call);
  while (done.wait_for(std::chrono::milliseconds(0)) != std::future_status::ready) {
    if (clock.WaitForBlocked(1, std::chrono::milliseconds(20))) {
      ++waits;
      clock.Advance(std::chrono::seconds(21));
    }
  }
  return done.get();
}

const std::string kThrottled = R"({"__type":"ThrottlingException","message":"Rate exceeded"})";
const std::string kParameters =
    R"({"Parameters":[{"Name":"/p/log-level","Type":"String","Value":"6"}]})";

TEST(RetryTest, ParameterStoreRetriesThrottlingAndServerErrorsOnly) {
  struct Case {
    const char* name;
    std::deque<ScriptedService::Answer> script;
    int hits;
    int waits;
    const char* error;  // "" for success
  };
  const Case cases[] = {
      {"one throttling answer at boot", {{400, kThrottled}, {200, kParameters}}, 2, 1, ""},
      {"server errors", {{503, ""}, {500, ""}, {200, kParameters}}, 3, 2, ""},
      {"too many requests",
       {{429, R"({"__type":"TooManyRequestsException","message":"slow down"})"},
        {200, kParameters}},
       2,
       1,
       ""},
      {"throttled throughout",
       {{400, kThrottled}, {400, kThrottled}, {400, kThrottled}},
       3,
       2,
       "ThrottlingException: Rate exceeded (status code: 400)"},
      {"refused at once",
       {{400, R"({"__type":"AccessDeniedException","message":"not allowed"})"}},
       1,
       0,
       "AccessDeniedException: not allowed (status code: 400)"},
      {"client error without a code", {{404, ""}}, 1, 0, "HTTP 404 (status code: 404)"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    ScriptedService ssm(c.script);
    TestEnv t({{"AWS_ENDPOINT_URL", ssm.Endpoint()},
               {"AWS_ACCESS_KEY_ID", "AKIDEXAMPLE"},
               {"AWS_SECRET_ACCESS_KEY", "wJalrXUtnFEMIEXAMPLEKEY"},
               {"AWS_REGION", "eu-west-1"}});
    runtime::ManualClock clock;
    Environment env{t.Env().getenv, t.Env().setenv,   clock,
                    t.Env().http,   t.Env().imdsHttp, t.Env().stdlog};
    auto store = NewParameterStoreFactory(env)();
    ASSERT_TRUE(store) << store.Err().Message();
    int waits = 0;
    auto page = withManualTime(
        clock, waits, [&] { return (*store)->GetParametersByPath("/p/", true, std::nullopt); });
    EXPECT_EQ(ssm.Hits(), c.hits);
    EXPECT_EQ(waits, c.waits);
    if (std::string(c.error).empty()) {
      ASSERT_TRUE(page) << page.Err().Message();
      ASSERT_EQ(page->parameters.size(), 1u);
      EXPECT_EQ(page->parameters[0]->value, "6");
    } else {
      ASSERT_FALSE(page);
      EXPECT_NE(page.Err().Message().find(c.error), std::string::npos) << page.Err().Message();
    }
  }
}

TEST(RetryTest, QueryThrottlingAndUnreachableServices) {
  // EC2's own form of a throttling answer, then success.
  ScriptedService ec2({{503,
                        "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n<Response><Errors><Error>"
                        "<Code>RequestLimitExceeded</Code><Message>Request limit exceeded."
                        "</Message></Error></Errors><RequestID>r-1</RequestID></Response>"},
                       {400,
                        "<Response><Errors><Error><Code>RequestLimitExceeded</Code>"
                        "</Error></Errors></Response>"},
                       {200, "<DescribeTagsResponse/>"}});
  TestEnv t(TestEnv::Vars{{"AWS_REGION", "eu-west-1"}});
  runtime::ManualClock clock;
  Environment env{t.Env().getenv, t.Env().setenv,   clock,
                  t.Env().http,   t.Env().imdsHttp, t.Env().stdlog};
  const Credentials keys{"AKIDEXAMPLE", "wJalrXUtnFEMIEXAMPLEKEY", "", {}, "environment"};
  t.vars["AWS_ENDPOINT_URL"] = ec2.Endpoint();
  int waits = 0;
  auto body = withManualTime(
      clock, waits, [&] { return QueryCall(env, kEc2, "eu-west-1", &keys, "DescribeTags", {}); });
  ASSERT_TRUE(body) << body.Err().Message();
  EXPECT_EQ(ec2.Hits(), 3);
  EXPECT_EQ(waits, 2);

  // Nothing listens: every attempt fails to connect, and the last failure is the error.
  t.vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:9";
  waits = 0;
  auto refused = withManualTime(
      clock, waits, [&] { return QueryCall(env, kEc2, "eu-west-1", &keys, "DescribeTags", {}); });
  ASSERT_FALSE(refused);
  EXPECT_EQ(waits, kMaxAttempts - 1);
  EXPECT_EQ(refused.Err().Message().find("wJalrXUtnFEMIEXAMPLEKEY"), std::string::npos);
}

TEST(RetryTest, WaitsGrowWithFullJitterUpToTwentySeconds) {
  using namespace std::chrono_literals;
  struct Case {
    int retry;
    double random01;
    runtime::Duration want;
  } cases[] = {
      {1, 0.0, 0s},  {1, 0.5, 500ms}, {1, 0.999, 999ms}, {2, 0.5, 1s}, {3, 0.5, 2s},
      {5, 1.0, 16s}, {6, 1.0, 20s},   {100, 0.5, 10s},   {1, 7.0, 1s},  // out of range: held to [0,
                                                                        // 1]
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(::testing::PrintToString(c.retry) + " " + ::testing::PrintToString(c.random01));
    EXPECT_EQ(RetryDelay(c.retry, c.random01), c.want);
  }
  for (const auto& [status, code, want] : std::vector<std::tuple<int, std::string, bool>>{
           {500, "HTTP 500", true},
           {502, "HTTP 502", true},
           {503, "HTTP 503", true},
           {504, "HTTP 504", true},
           {501, "HTTP 501", false},
           {400, "Throttling", true},  // the Query services' throttling code
           {400, "RequestLimitExceeded", true},
           {400, "ThrottlingException", true},
           {400, "ValidationException", false},
           {403, "SignatureDoesNotMatch", false},
           {403, "ExpiredTokenException", false},
       }) {
    SCOPED_TRACE(code);
    EXPECT_EQ(RetryableAnswer(status, code), want);
  }
}

TEST(EndpointTest, VariablesThenRegionalDefaults) {
  TestEnv t;
  EXPECT_EQ(ResolveEndpoint(t.Env(), kCloudWatch, "eu-west-1"),
            "https://monitoring.eu-west-1.amazonaws.com");
  EXPECT_EQ(ResolveEndpoint(t.Env(), kEc2, "cn-north-1"),
            "https://ec2.cn-north-1.amazonaws.com.cn");
  t.vars["AWS_ENDPOINT_URL"] = "http://127.0.0.1:5000/";
  EXPECT_EQ(ResolveEndpoint(t.Env(), kSsm, "eu-west-1"), "http://127.0.0.1:5000");
  t.vars["AWS_ENDPOINT_URL_SSM"] = "http://127.0.0.1:5001";
  EXPECT_EQ(ResolveEndpoint(t.Env(), kSsm, "eu-west-1"), "http://127.0.0.1:5001");
  EXPECT_EQ(ResolveEndpoint(t.Env(), kEc2, "eu-west-1"), "http://127.0.0.1:5000");
}

}  // namespace
}  // namespace hux::aws
