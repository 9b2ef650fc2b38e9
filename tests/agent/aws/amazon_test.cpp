#include "agent/aws/amazon.h"

#include <gtest/gtest.h>

#include "aws_test_support.h"
#include "checkin/state.h"
#include "ec2_test_support.h"
#include "log/log.h"
#include "telemetry/ts.h"
#include "temp_dir.h"

namespace hux::aws {

namespace testing {

// A check-in state that keeps the last report ("Ok", "CondOk true", "Warn <text>", ...).
class RecordingState final : public checkin::State {
 public:
  void CondOk(bool ok) override { set(ok ? "CondOk true" : "CondOk false"); }
  void Error(const std::string& text) override { set("Error " + text); }
  void Exit() override { set("Exit"); }
  std::string Get() override { return Last(); }
  const std::string& Name() const override { return name_; }
  void Ok() override { set("Ok"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& text) override { set("Unfinished " + text); }
  void Warn(const std::string& text) override { set("Warn " + text); }
  std::string Last() {
    std::lock_guard<std::mutex> lock(mu_);
    return last_;
  }

 private:
  void set(std::string s) {
    std::lock_guard<std::mutex> lock(mu_);
    last_ = std::move(s);
  }
  std::mutex mu_;
  std::string last_;
  std::string name_ = "test";
};

}  // namespace testing

namespace {

using testing::Fixture;
using testing::ImdsStub;
using testing::instance;
using testing::MonitorTest;
using testing::TestEnv;

TEST(CwToHUXMetricNameTest, Names) {
  struct Case {
    const char* prefix;
    const char* ns;
    const char* name;
    const char* want;
  };
  const Case cases[] = {
      {"aws", "AWS/EC2", "CPUCreditBalance", "aws.aws_ec2.cpu_credit_balance"},
      {"aws", "AWS/EC2", "CPUCreditUsage", "aws.aws_ec2.cpu_credit_usage"},
      {"aws", "", "VolumeIOsPS", "aws.volume_iosps"},
      {"aws", "", "CPUs", "aws.cpus"},
      {"", "", "Read Bytes/sec", "read_bytes_sec"},
      {"x", "AWS/EBS", "VolumeReadOps_", "x.aws_ebs.volume_read_ops"},
      {"aws", "/AWS", "DiskReadBytes", "aws.aws.disk_read_bytes"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(CwToHUXMetricName(c.prefix, c.ns, c.name), c.want);
  }
}

TEST(ExamineEnvVarsTest, PresenceOnlyAndTheFileItPicks) {
  hux::testing::TempDir home;
  hux::testing::TempDir withCreds;
  withCreds.WriteFile(".aws_placeholder", "");
  std::filesystem::create_directories(withCreds.Path() / ".aws");
  withCreds.WriteFile(".aws/credentials", "[default]\n");
  struct Case {
    const char* name;
    TestEnv::Vars vars;
    std::string want;
  };
  const std::string missing = home.Str() + "/.aws/credentials";
  const Case cases[] = {
      {"old names and a home without the file",
       {{"AWS_ACCESS_KEY", "AKIDSECRETISH"}, {"AWS_SECRET_KEY", "s3cr3t"}, {"HOME", home.Str()}},
       "AWS_*_KEY set; HOME is " + home.Str() + " but " + missing + " does not exist"},
      {"key without secret, explicit missing file",
       {{"AWS_ACCESS_KEY_ID", "AKID"}, {"AWS_SHARED_CREDENTIALS_FILE", "/nonexistent/creds"}},
       "AWS_SECRET_ACCESS_KEY / AWS_SECRET_KEY not set; AWS_SHARED_CREDENTIALS_FILE "
       "/nonexistent/creds does not exist"},
      {"web identity and a home with the file",
       {{"AWS_WEB_IDENTITY_TOKEN_FILE", "/t"},
        {"AWS_ROLE_ARN", "arn:x"},
        {"HOME", withCreds.Str()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; AWS_WEB_IDENTITY_TOKEN_FILE/AWS_ROLE_ARN set; "
       "using HOME for " +
           withCreds.Str() + "/.aws/credentials"},
      {"user profile",
       {{"USERPROFILE", withCreds.Str()}},
       "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; using USERPROFILE for " + withCreds.Str() +
           "/.aws/credentials"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    TestEnv t(c.vars);
    const std::string got = ExamineEnvVars(t.Env());
    EXPECT_EQ(got, c.want);
    EXPECT_EQ(got.find("s3cr3t"), std::string::npos);
  }
  // Nothing configured: root's file is forced, or reported missing.
  TestEnv t;
  const std::string got = ExamineEnvVars(t.Env());
  if (std::filesystem::exists("/root/.aws/credentials")) {
    EXPECT_EQ(got,
              "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; forced "
              "AWS_SHARED_CREDENTIALS_FILE to /root/.aws/credentials");
    EXPECT_EQ(t.vars["AWS_SHARED_CREDENTIALS_FILE"], "/root/.aws/credentials");
  } else {
    EXPECT_EQ(got, "AWS_ACCESS_KEY_ID / AWS_ACCESS_KEY not set; creds file not found");
    EXPECT_EQ(t.vars.count("AWS_SHARED_CREDENTIALS_FILE"), 0u);
  }
}

TEST(GetInstanceIdentityTest, DocumentRegionFallbackAndOutsideEc2) {
  ImdsStub stub(instance("i-0123456789abcdef0", false));
  TestEnv t(TestEnv::Vars{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", stub.Endpoint()}});
  auto doc = GetInstanceIdentity(t.Env());
  ASSERT_TRUE(doc) << doc.Err().Message();
  EXPECT_EQ(doc->Region, "us-east-1") << "the availability zone's region";
  EXPECT_EQ(doc->InstanceID, "i-0123456789abcdef0");
  ASSERT_EQ(t.Logs().size(), 1u);
  EXPECT_EQ(t.Logs()[0],
            "EC2 IAMinfo: aws.EC2IAMInfo{Code:\"Success\", LastUpdated:\"2016-11-19T16:32:11Z\", "
            "InstanceProfileArn:\"arn:aws:iam::123456789012:instance-profile/hux-agent\", "
            "InstanceProfileID:\"AIPAABCDEFGHIJKLMN123\"}");

  TestEnv outside(TestEnv::Vars{{"AWS_EC2_METADATA_SERVICE_ENDPOINT", "http://127.0.0.1:9"}});
  auto none = GetInstanceIdentity(outside.Env());
  ASSERT_FALSE(none);
  EXPECT_EQ(none.Err().Message(),
            "EC2 metadata not available or agent not running within an EC2 instance");
}

// Counts the requests that reach the services.
class CountingHttp final : public net::HttpClient {
 public:
  explicit CountingHttp(net::HttpClient& inner) : inner_(inner) {}
  runtime::Result<net::HttpResponse> Do(const net::HttpRequest& req, runtime::Latch* c) override {
    ++count;
    return inner_.Do(req, c);
  }
  std::atomic<int> count{0};

 private:
  net::HttpClient& inner_;
};

TEST_F(MonitorTest, CreditMetricsFetchedOnceAMinuteAndResentEverySecond) {
  ImdsStub stub(instance(moto_->instance));
  TestEnv t(vars(stub.Endpoint()));
  CountingHttp counting(t.Env().http);
  Environment env{t.Env().getenv, t.Env().setenv,   t.Env().clock,
                  counting,       t.Env().imdsHttp, t.Env().stdlog};
  SampleQueue out(400);
  HostInfoQueue identity(1);
  polytick::TickChannel ticks(100);
  auto st = std::make_shared<testing::RecordingState>();
  const std::uint64_t host = 4242;

  // The first tick fetches at once; the next fetch is at a host-specific second 20..59 s
  // past the next minute; the ticks in between resend.
  const ts::Ts t0 = ts::Floor(ts::Now(t.Clock()), 60) + 7;
  const ts::Ts next = ts::RandomlyWithinNext(t0 - 7 + 60 + 20, 40, host);
  ASSERT_GE(next, t0 - 7 + 80);
  ASSERT_LT(next, t0 - 7 + 120);
  for (ts::Ts s : {t0, t0 + 1, t0 + 2, next - 1, next}) {
    ticks.Send(ts::Time(s));
  }
  ticks.Close();
  MonitorEC2(out, identity, host, ticks, *st, env);

  auto info = identity.Recv();
  ASSERT_TRUE(info.has_value());
  EXPECT_EQ(info->AccountID, "123456789012");
  EXPECT_EQ(info->InstanceType, "t2.micro");
  EXPECT_EQ(info->Region, "us-east-1");
  EXPECT_FALSE(identity.Recv().has_value()) << "closed after the one record";
  // One ListMetrics, then two GetMetricStatistics per fetch, two fetches.
  EXPECT_EQ(counting.count.load(), 5);
  std::vector<ts::Ts> stamps;
  while (out.Size() > 0) {
    auto s = out.Recv();
    stamps.push_back(s->Timestamp);
    EXPECT_EQ(s->Host, host);
    EXPECT_EQ(s->GetNumMetrics(), 8);
    EXPECT_EQ(s->Get("aws.aws_ec2.cpu_credit_usage.sum").Value, 0.5) << "the newest point";
    EXPECT_EQ(s->Get("aws.aws_ec2.cpu_credit_usage.count").Value, 1);
    EXPECT_EQ(s->Get("aws.aws_ec2.cpu_credit_balance.max").Value, 144);
    EXPECT_EQ(s->Get("aws.aws_ec2.cpu_credit_balance.min").Type, 'g');
  }
  EXPECT_EQ(stamps, (std::vector<ts::Ts>{t0, t0 + 1, t0 + 2, next - 1, next}));
  EXPECT_EQ(st->Last(), "CondOk true");
  const auto logs = t.Logs();
  ASSERT_FALSE(logs.empty());
  EXPECT_EQ(logs.back(), "EC2 metrics: <CPUCreditBalance> <CPUCreditUsage> CPUUtilization");
}

TEST_F(MonitorTest, OutsideEc2ItLogsOnceAndEnds) {
  TestEnv t(vars("http://127.0.0.1:9"));
  SampleQueue out(400);
  HostInfoQueue identity(1);
  polytick::TickChannel ticks(1);
  auto st = std::make_shared<testing::RecordingState>();
  MonitorEC2(out, identity, 1, ticks, *st, t.Env());
  EXPECT_FALSE(identity.Recv().has_value()) << "closed without a record";
  const auto logs = t.Logs();
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_EQ(logs[0].rfind("EC2 GetInstanceIdentity failed: EC2 metadata not available or agent "
                          "not running within an EC2 instance\nEnv diagnostics: AWS_*_KEY set",
                          0),
            0u)
      << logs[0];
  EXPECT_EQ(logs[0].find(moto_->secret), std::string::npos);
}

}  // namespace
}  // namespace hux::aws
