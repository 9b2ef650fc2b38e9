// The event detection task wired to the real API client, against a loopback service: the
// events the detectors find reach the service's events endpoint with their fields, and
// stalls reach the fault files.

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "../afd/fakes.h"
#include "../api/fake_service.h"
#include "afd/detectors/stall_detector.h"
#include "afd/events/event_detection.h"
#include "afd/faults/fault_detector.h"
#include "afd/tracker/tracker.h"
#include "api/client.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"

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
  // Events go through the real client, while every check-in state is a fake. No task runs beside
  // the test: it calls detectEvents itself.
  afd::events::EventEnv env{clock, client.Events,
                            [](const std::string& name) {
                              return std::make_shared<afd::testing::FakeState>(name);
                            },
                            afd::events::EventOptions{}, nullptr};
  env.options.hostId = 77;
  runtime::Channel<api::Event> tracker(5);
  // Nothing reads the output while detectEvents runs on this thread, so the queue needs room for
  // all forwarded samples.
  runtime::Channel<telemetry::Sample> in(400), out(400);

  // A disk below the critical threshold, then a memory series that starts swapping hard.
  telemetry::Sample disk = telemetry::NewSample(77, 1000);
  disk.Add("os.disk.ada0.percent_free", 3.0, 'g');
  ASSERT_TRUE(in.Send(std::move(disk)));
  double swappedOut = 0;
  for (std::uint32_t ts = 1001; ts <= 1008; ++ts) {
    // The counter is cumulative. It stays at 0 up to 1007 and jumps to 150 at 1008, so the rate
    // over that one second is the 150 pages/second the message reports.
    swappedOut += ts < 1008 ? 0 : 150;
    telemetry::Sample mem = telemetry::NewSample(77, ts);
    mem.Add("os.mem.pages_swapped_in", 0, 'd');
    mem.Add("os.mem.pages_swapped_out", swappedOut, 'd');
    ASSERT_TRUE(in.Send(std::move(mem)));
  }
  // The input is closed before the call because detectEvents returns only when the closed queue is
  // drained; left open, the test would hang here.
  in.Close();
  afd::events::detectEvents(tracker, in, out, state, env);
  EXPECT_EQ(out.Size(), 9u);  // every sample forwarded

  std::vector<nlohmann::json> events;
  // The requests are read straight after detectEvents returns, so both events must have been
  // delivered by then.
  for (const auto& r : service.Seen()) {
    if (r.method == "POST" && r.path == "/api/v2/events") {
      events.push_back(nlohmann::json::parse(r.body));
      EXPECT_EQ(r.Header("Authorization"), "Bearer test-token");
    }
  }
  ASSERT_EQ(events.size(), 2u);
  // Indexing by type keeps the checks independent of the order in which the two events arrive.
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

// A disk whose throughput and queue depth never varied has models with no error at all, so
// its first stall lies infinitely far out. JSON has no infinity: without a finite score the
// fault file and the event both failed to encode and the stall was reported as nothing.
TEST(EventsToServiceTest, StallAfterASteadySeriesReachesTheFaultFileAndTheService) {
  api::testing::FakeService service;
  ASSERT_TRUE(service.Ok());
  api::testing::HttplibTransport http;
  api::Client client(http, "test-token");
  client.SetBaseUri(service.BaseUri());
  hux::testing::TempDir logDir;
  runtime::ManualClock clock(runtime::WallTime(std::chrono::seconds(1'800'000'000)));
  // recordFault is called directly and no tracker task starts, so no state factory is needed.
  afd::tracker::Tracker tracker(clock, nullptr);
  tracker.NotifyDir = logDir.Str();
  tracker.Host = 77;

  afd::FaultDetector faults(clock);
  ASSERT_TRUE(faults.Register({afd::DetectorNameWithConfig("stall", "default")}).Ok());
  runtime::Channel<api::Event> trackerQueue(afd::tracker::kFaultQueueCapacity);
  runtime::Channel<api::Event> eventQueue(afd::events::kEventQueueCapacity);
  // Adds only the descriptive fields. Start, UUID, duration and score must come from the detector,
  // which is why the checks below look at those.
  auto fill = [](api::Event& e) {
    e.Host = 77;
    e.Type = "Disk Device Stall";
    e.Metric = "os.disk.ada0.tput";
    e.Level = "warn";
    e.Message = "Disk Stall - Device ada0";
  };
  std::uint32_t ts = 1'800'000'000;
  // Four hundred identical readings teach the models a series with zero spread. The loop leaves ts
  // at the first second after them, where the stall begins.
  for (int i = 0; i < 400; ++i, ++ts) {
    ASSERT_FALSE(faults.AddObservation(1000, 20, ts));
  }
  const std::uint32_t stallStart = ts;
  for (int i = 0; i < 3; ++i, ++ts) {
    // Throughput falls from 1000 to 100 while the queue depth rises from 20 to 80, the pair that
    // marks a stall.
    ASSERT_TRUE(faults.AddObservation(100, 80, ts));
    // Forwarded during the stall, so the fault file can be written before the fault has ended.
    faults.ForwardFaults(faults.UnrecordedFaults(), trackerQueue, "tracker", fill);
  }
  // One normal reading ends the fault. Only then does EndedFaults have something for the API
  // queue.
  ASSERT_FALSE(faults.AddObservation(1000, 20, ts));
  ASSERT_TRUE(faults.ForwardFaults(faults.EndedFaults(), eventQueue, "API", fill));

  api::Event recorded;
  ASSERT_EQ(trackerQueue.TryRecv(recorded), runtime::RecvStatus::kReceived);
  // ts is now 3 s past the start of the stall, well inside the tracker's age limit, so the record
  // is not dropped as old.
  tracker.recordFault(recorded, runtime::WallTime(std::chrono::seconds(ts)));
  const std::string file =
      hux::testing::ReadFile(logDir.Path() / ("hux-os-metrics-" + recorded.UUID + ".fault"));
  ASSERT_FALSE(file.empty()) << "no fault file";
  const nlohmann::json onDisk = nlohmann::json::parse(file);
  EXPECT_EQ(onDisk.value("start", 0u), stallStart);
  // An infinite distance is capped at kMaxSeverity, a finite number that JSON can carry. The event
  // sent to the service must show the same cap.
  EXPECT_EQ(onDisk.value("score", 0.0), afd::stall::kMaxSeverity);

  api::Event ended;
  ASSERT_EQ(eventQueue.TryRecv(ended), runtime::RecvStatus::kReceived);
  afd::testing::FakeState state("sendEventToApi");
  afd::events::WaitGroup wg;
  // The count is raised before the send, as the caller's part of the wait group. The send itself
  // runs on this thread, so its result can be checked at once.
  wg.Add(1);
  afd::events::sendEventToApi(ended, client.Events, state, wg);
  EXPECT_EQ(state.Get(), "CondOk(true)");
  std::vector<nlohmann::json> sent;
  for (const auto& r : service.Seen()) {
    if (r.method == "POST" && r.path == "/api/v2/events") {
      sent.push_back(nlohmann::json::parse(r.body));
    }
  }
  ASSERT_EQ(sent.size(), 1u);
  // The file and the event carry the same UUID, which ties the record made during the stall to the
  // report made after it.
  EXPECT_EQ(sent[0].value("uuid", ""), recorded.UUID);
  // Stalled readings at stallStart, +1 and +2 and a normal one at +3 give a duration of 3 s.
  EXPECT_EQ(sent[0].value("duration", 0.0), 3.0);
  EXPECT_EQ(sent[0].value("score", 0.0), afd::stall::kMaxSeverity);
}

}  // namespace
}  // namespace hux::agent
