#include "cloud/aws/sigv4.h"

#include <cstdio>
#include <fstream>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "aws_test_support.h"
#include "cloud/aws/service.h"
#include "peers.h"
#include "temp_dir.h"

namespace hux::aws {
namespace {

runtime::WallTime suiteTime() {
  return std::chrono::system_clock::from_time_t(1440938160);  // 20150830T123600Z
}

const Credentials kSuiteKeys{"AKIDEXAMPLE", "wJalrXUtnFEMI/K7MDENG+bPxRfiCYEXAMPLEKEY", "", {}, ""};

TEST(SigV4Test, PublishedSuiteCases) {
  struct Case {
    const char* name;
    const char* method;
    const char* url;
    std::vector<net::HttpHeader> headers;
    const char* body;
    const char* signature;
  };
  const Case cases[] = {
      {"get-vanilla", "GET", "https://example.amazonaws.com/", {}, "",
       "5fa00fa31553b73ebf1942676e86291e8372ff2a2260956d9b8aae1d763fbf31"},
      {"get-vanilla-query-order-key-case", "GET",
       "https://example.amazonaws.com/?Param2=value2&Param1=value1", {}, "",
       "b97d918cfa904a5beff61c982a1b6f458b799221646efd99d3219ec94cdf2500"},
      {"post-vanilla", "POST", "https://example.amazonaws.com/", {}, "",
       "5da7c1a2acd57cee7505fc6676e4e544621c30862966e37dddb68e92efbe5d6b"},
      {"post-x-www-form-urlencoded", "POST", "https://example.amazonaws.com/",
       {{"Content-Type", "application/x-www-form-urlencoded"}}, "Param1=value1",
       "ff11897932ad3f4e8b18135d722051e5ac45fc38421b1da7b9d196a0fe09473a"},
      {"post-header-key-sort", "POST", "https://example.amazonaws.com/",
       {{"My-Header1", "value1"}}, "",
       "c5410059b04c1ee005303aed430f6e6645f61f4dc9e1461ec8f8916fdf18852c"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    net::HttpRequest req{c.method, c.url, c.headers, c.body, {}, {}};
    ASSERT_TRUE(SignV4(req, kSuiteKeys, "us-east-1", "service", suiteTime()));
    std::string auth;
    for (const auto& h : req.headers) {
      if (h.name == "Authorization") {
        auth = h.value;
      }
    }
    EXPECT_EQ(auth.substr(auth.find("Signature=") + 10), c.signature) << auth;
    EXPECT_NE(auth.find("Credential=AKIDEXAMPLE/20150830/us-east-1/service/aws4_request"),
              std::string::npos);
  }
}

// Keeps every request it is given and answers 200 with an empty body.
class RecordingHttp final : public net::HttpClient {
 public:
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch*) override {
    requests.push_back(req);
    net::HttpResponse r;
    r.status = 200;
    r.body = "{}";
    return r;
  }
  std::vector<net::HttpRequest> requests;
};

std::string header(const net::HttpRequest& r, const std::string& name) {
  for (const auto& h : r.headers) {
    if (h.name == name) {
      return h.value;
    }
  }
  return "";
}

// The agent's own requests (SSM JSON with a session token, the CloudWatch and EC2 Query
// calls) signed by us and by botocore at the same frozen time give the same Authorization.
TEST(SigV4Test, AgreesWithBotocoreOnTheAgentsRequests) {
  if (std::system((hux::testing::Python3() + " -c 'import botocore' 2>/dev/null").c_str()) != 0) {
    HUX_MISSING_PEER("boto3 with pip for " + hux::testing::Python3(),
                     hux::testing::Python3() + " cannot import botocore");
  }
  testing::TestEnv t(testing::TestEnv::Vars{{"AWS_ENDPOINT_URL", "http://127.0.0.1:4566"}});
  RecordingHttp rec;
  Environment env{t.Env().getenv, t.Env().setenv, t.Env().clock, rec, rec, t.Env().stdlog};
  Credentials keys{"AKIAEXAMPLEKEY", "secret/with+chars", "session-token-value", {}, ""};
  Credentials longTerm{"AKIAEXAMPLEKEY", "secret/with+chars", "", {}, ""};
  (void)JsonCall(env, kSsm, "eu-west-1", keys, "AmazonSSM.GetParametersByPath",
                 R"({"Path":"/hux/prod/","WithDecryption":true})");
  (void)QueryCall(env, kCloudWatch, "eu-west-1", &longTerm, "GetMetricStatistics",
                  {{"Namespace", "AWS/EC2"}, {"MetricName", "CPUCreditUsage"},
                   {"Dimensions.member.1.Name", "InstanceId"},
                   {"Dimensions.member.1.Value", "i-0abc"},
                   {"StartTime", "2026-01-01T00:00:00Z"}, {"Period", "60"}});
  (void)QueryCall(env, kEc2, "eu-west-1", &keys, "DescribeTags",
                  {{"Filter.1.Name", "resource-id"}, {"Filter.1.Value.1", "i-0abc"}});
  ASSERT_EQ(rec.requests.size(), 3u);

  hux::testing::TempDir dir;
  for (const auto& r : rec.requests) {
    SCOPED_TRACE(r.body);
    const std::string amzDate = header(r, "X-Amz-Date");
    const bool withToken = !header(r, "X-Amz-Security-Token").empty();
    EXPECT_EQ(header(r, "X-Amz-Security-Token"), withToken ? keys.SessionToken : "");
    nlohmann::json in;
    in["method"] = r.method;
    in["url"] = r.url;
    in["headers"] = nlohmann::json::array();
    for (const auto& h : r.headers) {
      if (h.name != "Authorization" && h.name != "X-Amz-Date" && h.name != "X-Amz-Security-Token") {
        in["headers"].push_back({h.name, h.value});
      }
    }
    in["body"] = r.body;
    in["key"] = keys.AccessKeyID;
    in["secret"] = keys.SecretAccessKey;
    in["token"] = withToken ? keys.SessionToken : "";
    in["region"] = "eu-west-1";
    const std::string auth = header(r, "Authorization");
    in["service"] = auth.find("/monitoring/") != std::string::npos ? "monitoring"
                    : auth.find("/ssm/") != std::string::npos      ? "ssm"
                                                                   : "ec2";
    in["time"] = amzDate;
    const std::string inPath = dir.WriteFile("in.json", in.dump());
    const std::string cmd = hux::testing::Python3() + " " +
                            (hux::testing::SourceDir() / "tests/cloud/aws/botocore_sign.py").string() +
                            " < " + inPath;
    FILE* p = ::popen(cmd.c_str(), "r");
    ASSERT_NE(p, nullptr);
    char buf[1024] = {};
    std::string theirs;
    while (std::fgets(buf, sizeof buf, p) != nullptr) {
      theirs += buf;
    }
    ASSERT_EQ(::pclose(p), 0);
    while (!theirs.empty() && theirs.back() == '\n') {
      theirs.pop_back();
    }
    EXPECT_EQ(auth, theirs);
  }
}

}  // namespace
}  // namespace hux::aws
