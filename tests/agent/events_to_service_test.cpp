// The event detection task wired to the real API client, against a loopback service: the
// events the detectors find reach the service's events endpoint with their fields.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../afd/fakes.h"
#include "../api/fake_service.h"
#include "afd/events/event_detection.h"
#include "api/client.h"
#include "runtime/manual_clock.h"

namespace hux::agent {
namespace {

TEST(EventsToServiceTest, DiskFullAndSwapEventsReachTheService) {
  api::testing::FakeService service;
  ASSERT_TRUE(service.Ok());
  api::testing::HttplibTransport http;
  api::Client client(http, "test-token");
  client.SetBaseUri(service.BaseUri());

  runtime::ManualClock clock(runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  afd::testing::FakeState state("detectEvents");
  afd::events::EventEnv env{clock, client.Events,
                            [](const std::string& name) {
                              return std::make_shared<afd::testing::FakeState>(name);
                            },
                            afd::events::EventOptions{}, nullptr};
  env.options.hostId = 77;
  runtime::Channel<api::Event> tracker(5);
  runtime::Channel<telemetry::Sample> in(400), out(400);

  // A disk below the critical threshold, then a memory series that starts swapping hard.
  telemetry::Sample disk = telemetry::NewSample(77, 1000);
  disk.Add("os.disk.ada0.percent_free", 3.0, 'g');
  ASSERT_TRUE(in.Send(std::move(disk)));
  double swappedOut = 0;
  for (std::uint32_t ts = 1001; ts <= 1008; ++ts) {
    swappedOut += ts < 1008 ? 0 : 150;
    telemetry::Sample mem = telemetry::NewSample(77, ts);
    mem.Add("os.mem.pages_swapped_in", 0, 'd');
    mem.Add("os.mem.pages_swapped_out", swappedOut, 'd');
    ASSERT_TRUE(in.Send(std::move(mem)));
  }
  in.Close();
  afd::events::detectEvents(tracker, in, out, state, env);
  EXPECT_EQ(out.Size(), 9u);  // every sample forwarded

  std::vector<nlohmann::json> events;
  for (const auto& r : service.Seen()) {
    if (r.method == "POST" && r.path == "/api/v2/events") {
      events.push_back(nlohmann::json::parse(r.body));
      EXPECT_EQ(r.Header("Authorization"), "Bearer test-token");
    }
  }
  ASSERT_EQ(events.size(), 2u);
  std::map<std::string, nlohmann::json> byType;
  for (auto& e : events) {
    byType[e.value("type", "")] = e;
  }
  ASSERT_TRUE(byType.count("Disk Device Full")) << events[0].dump();
  ASSERT_TRUE(byType.count("High Swap Activity")) << events[1].dump();
  const auto& full = byType["Disk Device Full"];
  EXPECT_EQ(full.value("host", 0), 77);
  EXPECT_EQ(full.value("metric", ""), "os.disk.ada0.percent_free");
  EXPECT_EQ(full.value("level", ""), "crit");
  const auto& swap = byType["High Swap Activity"];
  EXPECT_EQ(swap.value("metric", ""), "os.mem.pages_swapped_out");
  EXPECT_EQ(swap.value("message", ""), "150 pages/second");
}

}  // namespace
}  // namespace hux::agent
