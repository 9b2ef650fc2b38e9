// CloudWatch and EC2 against moto, one case over both services' calls.

#include <gtest/gtest.h>

#include "cloud/aws/cloudwatch.h"
#include "cloud/aws/ec2.h"
#include "moto_test.h"

namespace hux::aws {
namespace {

using testing::MotoTest;
using testing::TestEnv;

TEST_F(MotoTest, CloudWatchAndEc2Calls) {
  TestEnv t(vars());
  auto s = Session::New(t.Env());
  ASSERT_TRUE(s) << s.Err().Message();
  auto listed = ListMetrics(**s, "AWS/EC2", {{"InstanceId", moto_->instance}});
  ASSERT_TRUE(listed) << listed.Err().Message();
  ASSERT_TRUE(listed->Metrics.has_value());
  std::vector<std::string> names;
  for (const auto& m : *listed->Metrics) {
    names.push_back(m.MetricName);
    EXPECT_EQ(m.Dimensions.size(), 1u);
  }
  EXPECT_EQ(names,
            (std::vector<std::string>{"CPUCreditBalance", "CPUCreditUsage", "CPUUtilization"}));

  MetricStatisticsInput in{"AWS/EC2",
                           "CPUCreditUsage",
                           {{"InstanceId", moto_->instance}},
                           t.Clock().Now() - std::chrono::seconds(600),
                           t.Clock().Now(),
                           60,
                           {"SampleCount", "Sum", "Minimum", "Maximum"}};
  auto points = GetMetricStatistics(**s, in);
  ASSERT_TRUE(points) << points.Err().Message();
  ASSERT_EQ(points->size(), 2u);
  for (const auto& p : *points) {
    EXPECT_TRUE(p.Timestamp.has_value());
    EXPECT_EQ(p.SampleCount.value_or(-1), 1);
    EXPECT_TRUE(p.Sum == 0.25 || p.Sum == 0.5);
  }

  auto tags = DescribeTags(**s, "resource-id", {moto_->instance});
  ASSERT_TRUE(tags) << tags.Err().Message();
  std::map<std::string, std::string> kv;
  for (const auto& tag : *tags) {
    kv[tag.Key] = tag.Value;
    EXPECT_EQ(tag.ResourceID, moto_->instance);
  }
  EXPECT_EQ(kv, (std::map<std::string, std::string>{
                    {"Name", "web-01"}, {"env", "prod"}, {"team", "ops group"}}));
}

}  // namespace
}  // namespace hux::aws
