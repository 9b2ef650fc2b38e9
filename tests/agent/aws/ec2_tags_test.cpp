#include "agent/aws/ec2_tags.h"

#include <gtest/gtest.h>

#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "api/client.h"
#include "aws_test_support.h"
#include "ec2_test_support.h"
#include "hand_subscriber.h"
#include "log/log.h"
#include "log_capture.h"
#include "tags/syncer.h"

namespace hux::aws {
namespace {

using hux::testing::HandSubscriber;
using testing::ImdsStub;
using testing::instance;
using testing::MonitorTest;
using testing::TestEnv;

TEST_F(MonitorTest, Ec2TagsOfTheInstanceAndSkippedOnes) {
  ImdsStub stub(instance(moto_->instance));
  TestEnv t(vars(stub.Endpoint()));
  HandSubscriber sub("CloudTags");
  sub.ch.Send(t.Clock().Now());
  sub.ch.Close();
  hux::tags::TagsQueue out(1);
  hux::testing::LogCapture capture;
  tags::MonitorEC2Tags(out, sub, std::chrono::seconds(1800), t.Env());
  EXPECT_EQ(sub.period, 1800);
  EXPECT_EQ(sub.offset, -1);
  std::optional<api::TagsPayload> got = out.Recv();
  ASSERT_TRUE(got.has_value());
  ASSERT_TRUE(got->Additions.has_value());
  std::map<std::string, std::string> kv;
  for (const auto& tag : *got->Additions) {
    kv[tag.Key] = tag.Value;
  }
  EXPECT_EQ(kv, (std::map<std::string, std::string>{{"Name", "web-01"}, {"env", "prod"}}));
  const std::string logs = capture.Text();
  EXPECT_NE(logs.find("tag team=ops group skipped"), std::string::npos) << logs;
  EXPECT_NE(logs.find("total tag(s) skipped: 1"), std::string::npos) << logs;
}

TEST_F(MonitorTest, Ec2TagsGiveUpAfterThreeFailuresInARow) {
  ImdsStub stub(instance(moto_->instance));
  TestEnv t(vars(stub.Endpoint()));
  t.vars["AWS_SECRET_ACCESS_KEY"] = "wrong-secret";
  HandSubscriber sub("CloudTags");
  for (int i = 0; i < 5; ++i) {
    sub.ch.Send(t.Clock().Now());
  }
  hux::tags::TagsQueue out(1);
  hux::testing::LogCapture capture;
  tags::MonitorEC2Tags(out, sub, std::chrono::seconds(60), t.Env());
  const std::string logs = capture.Text();
  EXPECT_NE(logs.find("EC2/RDS tags monitor: maximum error reattempts reached[3]. Exiting."),
            std::string::npos)
      << logs;
  EXPECT_EQ(sub.ch.Size(), 2u) << "it stopped after the third tick";
  EXPECT_EQ(logs.find("wrong-secret"), std::string::npos);
}

// The whole tag path: the instance's tags from moto through the syncer in mirror mode and
// the real API client to a loopback service.
TEST_F(MonitorTest, InstanceTagsMirroredIntoTheServicesHostTags) {
  ImdsStub stub(instance(moto_->instance));
  TestEnv t(vars(stub.Endpoint()));
  httplib::Server service;
  std::mutex mu;
  std::vector<std::string> bodies;
  service.Put("/api/v2/hosts/42/tags", [&](const httplib::Request& req, httplib::Response& res) {
    std::lock_guard<std::mutex> lock(mu);
    bodies.push_back(req.body);
    res.set_header("Connection", "close");
    res.set_content("{}", "application/json");
  });
  const int port = service.bind_to_any_port("127.0.0.1");
  std::thread serving([&] { service.listen_after_bind(); });
  api::Client client(t.Http(), "tok");
  client.SetBaseUri("http://127.0.0.1:" + std::to_string(port) + "/api");

  auto syncerTicks = std::make_shared<HandSubscriber>("TagSyncer");
  auto syncer = hux::tags::NewSyncer(
      42, syncerTicks,
      [&client](std::uint64_t host, const api::TagsPayload& p) {
        return client.Hosts.ModifyTags(host, p);
      },
      "mirror");
  HandSubscriber sourceTicks("CloudTags");
  auto queue = syncer->AddSource(sourceTicks.Name());
  sourceTicks.ch.Send(t.Clock().Now());
  sourceTicks.ch.Close();
  tags::MonitorEC2Tags(*queue, sourceTicks, std::chrono::seconds(1800), t.Env());
  queue->Close();
  auto count = [&] {
    std::lock_guard<std::mutex> lock(mu);
    return bodies.size();
  };
  for (int i = 0; i < 100000 && count() == 0; ++i) {
    syncerTicks->ch.Send(t.Clock().Now());
  }
  syncerTicks->ch.Close();
  syncerTicks->unsubscribed.Wait();  // the syncer is done with the client
  service.stop();
  serving.join();
  ASSERT_EQ(count(), 1u);
  nlohmann::json body = nlohmann::json::parse(bodies[0]);
  EXPECT_EQ(body, nlohmann::json::parse(R"({"additions":[{"key":"Name","value":"web-01"},
      {"key":"env","value":"prod"}],"removals":["*"]})"));
}

}  // namespace
}  // namespace hux::aws
