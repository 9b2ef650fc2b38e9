#include "afd/events/event_detection.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "event_helpers.h"
#include "fakes.h"
#include "log/log.h"
#include "log_capture.h"
#include "runtime/manual_clock.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace hux::afd::events {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

using helpers::counter;
using helpers::Disk;

TEST(DetectEventsTest, RunsDetectorsForwardsSamplesAndSendsEvents) {
  runtime::ManualClock clock;
  testing::FakeEventSender sender;
  testing::FakeState state("detectEvents");
  auto senderState = std::make_shared<testing::FakeState>();
  std::string startedName;
  EventEnv env{clock, sender,
               [&](const std::string& name) {
                 startedName = name;
                 return senderState;
               },
               EventOptions{}, counter()};
  runtime::Channel<api::Event> tracker(5);
  runtime::Channel<Sample> in(400);
  runtime::Channel<Sample> out(400);

  for (std::uint32_t ts = 1; ts <= 3; ++ts) {
    Sample s = telemetry::NewSample(3, ts);
    s.Add("os.disk.ada0.percent_free", ts == 2 ? 3.0 : 50.0, 'g');
    Disk disk;
    disk.step(100 * ts, 2);
    disk.addTo(s);
    ASSERT_TRUE(in.Send(std::move(s)));
  }
  in.Close();
  detectEvents(tracker, in, out, state, env);

  EXPECT_EQ(startedName, "sendEventToApi");
  EXPECT_EQ(state.Count("Ok"), 3);
  ASSERT_EQ(out.Size(), 3u);
  Sample first;
  ASSERT_EQ(out.TryRecv(first), runtime::RecvStatus::kReceived);
  EXPECT_TRUE(first.Has("os.disk.ada0.avg_ios_in_progress"));
  auto events = sender.Events();
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0].Type, "Disk Device Full");
  EXPECT_EQ(senderState->Calls(), (std::vector<std::string>{"CondOk(true)", "Exit"}));
}

TEST(DetectEventsTest, FailedSendsAreCountedAndDropped) {
  runtime::ManualClock clock;
  testing::FakeEventSender sender;
  sender.FailWith("events: 500 Internal Server Error");
  testing::FakeState state;
  auto senderState = std::make_shared<testing::FakeState>();
  EventEnv env{clock, sender, [&](const std::string&) { return senderState; }, EventOptions{},
               counter()};
  runtime::Channel<api::Event> tracker(5);
  runtime::Channel<Sample> in(400);
  runtime::Channel<Sample> out(400);
  for (int i = 0; i < 30; ++i) {  // 30 devices full at once: more than the event queue holds
    Sample s = telemetry::NewSample(3, 10);
    s.Add("os.disk.d" + std::to_string(i) + ".percent_free", 1.0, 'g');
    ASSERT_TRUE(in.Send(std::move(s)));
  }
  in.Close();
  detectEvents(tracker, in, out, state, env);
  EXPECT_EQ(sender.Events().size(), 30u);
  EXPECT_EQ(senderState->Count("CondOk(false)"), 30);
  EXPECT_EQ(senderState->Calls().back(), "Exit");
}

// The events endpoint of a service that accepts connections and never answers, until
// Release.
class HungEventSender final : public api::EventSender {
 public:
  api::ApiResult Create(api::Event& event) override {
    std::unique_lock<std::mutex> lock(mu_);
    seen_.push_back(event.UUID);
    cv_.wait(lock, [&] { return released_; });
    return api::ApiResult{};
  }
  void Release() {
    std::lock_guard<std::mutex> lock(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Seen() {
    std::lock_guard<std::mutex> lock(mu_);
    return seen_;
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::vector<std::string> seen_;
};

TEST(DetectEventsTest, AHungServiceNeverHoldsUpTheSamples) {
  runtime::ManualClock clock;
  HungEventSender sender;
  testing::FakeState state;
  auto senderState = std::make_shared<testing::FakeState>();
  EventEnv env{clock, sender, [&](const std::string&) { return senderState; }, EventOptions{},
               [n = std::make_shared<int>(0)] { return std::to_string((*n)++); }};
  runtime::Channel<api::Event> tracker(5);
  runtime::Channel<Sample> in(400), out(400);
  // One disk full per sample: far more events than can be sent or wait.
  const int kSamples = kMaxConcurrentSends + static_cast<int>(kMaxWaitingEvents) + 40;
  for (int i = 0; i < kSamples; ++i) {
    Sample s = telemetry::NewSample(3, 10);
    s.Add("os.disk.d" + std::to_string(i) + ".percent_free", 1.0, 'g');
    ASSERT_TRUE(in.Send(std::move(s)));
  }
  in.Close();
  hux::testing::LogCapture capture;
  runtime::Latch finished;
  runtime::Go("detectEvents", [&] {
    detectEvents(tracker, in, out, state, env);
    finished.Close();
  });
  struct Join {  // also when an assertion below fails: the task uses this test's locals
    HungEventSender& sender;
    runtime::Latch& finished;
    ~Join() {
      sender.Release();
      finished.Wait();
    }
  } join{sender, finished};

  // Every sample reaches the aggregator queue while the service hangs.
  runtime::Clock& real = runtime::SystemClock();
  const runtime::MonoTime deadline = real.Monotonic() + 20s;
  for (int i = 0; i < kSamples; ++i) {
    bool got = false;
    runtime::Select()
        .Recv(out, [&](std::optional<Sample> s) { got = s.has_value(); })
        .Deadline(real, deadline, [] {})
        .Wait();
    ASSERT_TRUE(got) << "sample " << i << " held up behind the hung service";
  }
  EXPECT_LE(sender.Seen().size(), static_cast<std::size_t>(kMaxConcurrentSends));

  sender.Release();
  finished.Wait();
  // Ten were being sent; of the rest the newest kMaxWaitingEvents waited and went out, the
  // oldest waiting ones were dropped and counted. Up to 10 events may still have been in the
  // queue when the service answered again (each sample leaves after its event was queued).
  const std::vector<std::string> seen = sender.Seen();
  const std::string text = capture.Text();
  const std::string kTotal = " events dropped in all: the service did not keep up";
  const std::size_t at = text.find(kTotal);
  ASSERT_NE(at, std::string::npos) << text;
  const std::size_t numberAt = text.rfind(' ', at - 1) + 1;
  const int dropped = std::stoi(text.substr(numberAt, at - numberAt));
  EXPECT_EQ(static_cast<int>(seen.size()) + dropped, kSamples);
  EXPECT_GE(dropped, 30);
  EXPECT_NE(text.find("dropped: the service does not keep up (1 dropped so far)"),
            std::string::npos)
      << text;
  EXPECT_EQ(std::count(seen.begin(), seen.end(), "0"), 1);  // the first event went out
  EXPECT_EQ(senderState->Calls().back(), "Exit");
}

TEST(DetectOomEventsTest, ReturnsAtOnce) { detectOomEvents(); }

}  // namespace
}  // namespace hux::afd::events
