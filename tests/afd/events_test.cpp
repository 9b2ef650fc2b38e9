#include <algorithm>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <cmath>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "afd/events/disk_full_detector.h"
#include "afd/events/disk_stall_detector.h"
#include "afd/events/event_detection.h"
#include "afd/detectors/stall_detector.h"
#include "afd/events/swap_detector.h"
#include "fakes.h"
#include "log/log.h"
#include "runtime/select.h"
#include "runtime/manual_clock.h"
#include "runtime/task.h"

namespace hux::afd::events {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

UuidSource counter() {
  auto n = std::make_shared<int>(0);
  return [n] { return "u" + std::to_string(++*n); };
}

std::vector<api::Event> drain(runtime::Channel<api::Event>& ch) {
  std::vector<api::Event> out;
  api::Event e;
  while (ch.TryRecv(e) == runtime::RecvStatus::kReceived) {
    out.push_back(e);
  }
  return out;
}

// Cumulative disk counters, advanced one second at a time.
struct Disk {
  std::string dev = "ada0";
  double tput = 0, busy = 0, weighted = 0;
  void step(double tputRate, double queueDepth, double busyRate = 500000) {
    tput += tputRate;
    busy += busyRate;
    weighted += queueDepth * busyRate;
  }
  void addTo(Sample& s) const {
    s.Add("os.disk." + dev + ".tput", tput, 'd');
    s.Add("os.disk." + dev + ".total_io_us", busy, 'd');
    s.Add("os.disk." + dev + ".weighted_io_us", weighted, 'd');
  }
};

struct StallFixture {
  runtime::ManualClock clock;
  runtime::Channel<api::Event> tracker{5};
  runtime::Channel<api::Event> events{10};
};

TEST(DiskStallDetectorTest, QueueDepthFromCounters) {
  StallFixture f;
  EventOptions opts;
  diskStallDetector d(f.clock, f.tracker, f.events, opts, counter());
  Disk disk;
  struct Step {
    const char* name;
    std::uint32_t ts;
    double tputDelta, busyDelta, weightedDelta;
    double wantDepth;
  };
  const Step steps[] = {
      {"first reading gives 0", 100, 0, 0, 0, 0},
      {"rates from the second", 101, 1000, 500000, 5000000, 10},
      {"two seconds later", 103, 1000, 400000, 800000, 2},
      {"same timestamp gives 0", 103, 1000, 400000, 800000, 0},
      {"idle disk", 104, 0, 0, 700000, 0},
      {"counter reset", 105, 0, -1e6, -1e6, 0},
      {"rates from the reset value", 106, 10, 100000, 300000, 3},
  };
  for (const auto& st : steps) {
    SCOPED_TRACE(st.name);
    disk.tput += st.tputDelta;
    disk.busy += st.busyDelta;
    disk.weighted += st.weightedDelta;
    Sample s = telemetry::NewSample(1, st.ts);
    disk.addTo(s);
    d.detect(s);
    ASSERT_TRUE(s.Has("os.disk.ada0.avg_ios_in_progress"));
    EXPECT_EQ(s.Get("os.disk.ada0.avg_ios_in_progress").Value, st.wantDepth);
    EXPECT_EQ(s.Get("os.disk.ada0.avg_ios_in_progress").Type, 'g');
    EXPECT_FALSE(s.Has("os.disk.ada0.pellmoss_faults"));
  }
  ASSERT_NE(d.FaultDetectorFor("ada0"), nullptr);
  EXPECT_EQ(d.FaultDetectorFor("ada0")->DetectorNames(), std::vector<std::string>{"stall:disk"});
}

TEST(DiskStallDetectorTest, DevicesWithoutBusyCountersAreSkipped) {
  StallFixture f;
  diskStallDetector d(f.clock, f.tracker, f.events, EventOptions{}, counter());
  Sample s = telemetry::NewSample(1, 10);
  s.Add("os.disk.ada0.tput", 5, 'd');
  s.Add("os.disk.ada0.total_io_us", 5, 'd');  // no weighted_io_us
  s.Add("os.disk.cd0.tput", 5, 'd');
  s.Add("os.mem.free", 5, 'g');
  d.detect(s);
  EXPECT_EQ(s.GetNumMetrics(), 4);
  EXPECT_EQ(d.DeviceCount(), 0u);
}

// About 9,500 quiet seconds train the slow disk models; then throughput collapses while the
// queue explodes.
TEST(DiskStallDetectorTest, StallGoesToTrackerAtStartAndToApiAtEnd) {
  StallFixture f;
  EventOptions opts;
  opts.hostId = 77;
  diskStallDetector d(f.clock, f.tracker, f.events, opts, counter());
  Disk disk;
  std::uint32_t ts = 1'700'000'000;
  auto feed = [&](double tputRate, double depth) {
    disk.step(tputRate, depth);
    Sample s = telemetry::NewSample(77, ts++);
    disk.addTo(s);
    d.detect(s);
    return s;
  };
  for (int i = 0; i < 10000; ++i) {
    feed(1000 + ((i * 37) % 21) - 10, 20 + ((i * 11) % 5) - 2);
  }
  ASSERT_TRUE(drain(f.tracker).empty());
  ASSERT_TRUE(drain(f.events).empty());

  const std::uint32_t stallStart = ts;
  double depth = 40;
  int faultSamples = 0;
  Sample ended;
  std::vector<api::Event> started;
  for (int i = 0; i < 40 && !ended.Has("os.disk.ada0.pellmoss_faults"); ++i) {
    // Throughput gone and the queue doubling every second for 20 s, then back to normal.
    ended = i < 20 ? feed(0, depth) : feed(1000, 20);
    depth *= 2;
    faultSamples += d.FaultDetectorFor("ada0")->InFault("stall:disk") ? 1 : 0;
    if (i == 0) {
      // The stall is announced to the tracker at its first observation.
      started = drain(f.tracker);
      ASSERT_EQ(started.size(), 1u);
    }
  }
  ASSERT_GT(faultSamples, 0);
  EXPECT_EQ(started[0].Start, stallStart);
  EXPECT_EQ(started[0].Host, 77u);
  EXPECT_EQ(started[0].Type, "Disk Device Stall");
  EXPECT_EQ(started[0].Category, "stall:disk");
  EXPECT_EQ(started[0].Metric, "os.disk.ada0.tput");
  EXPECT_EQ(started[0].Level, "warn");
  EXPECT_EQ(started[0].Duration, 1.0);
  EXPECT_TRUE(started[0].Meta.empty());
  EXPECT_EQ(started[0].Message.rfind("Disk Stall - Device ada0, Duration 1.000000, Severity ", 0),
            0u);

  ASSERT_TRUE(ended.Has("os.disk.ada0.pellmoss_faults"));
  EXPECT_EQ(ended.Get("os.disk.ada0.pellmoss_faults").Value, 1);
  EXPECT_EQ(ended.Get("os.disk.ada0.pellmoss_faults").Type, 'c');
  auto sent = drain(f.events);
  ASSERT_EQ(sent.size(), 1u);
  EXPECT_EQ(sent[0].UUID, started[0].UUID);
  EXPECT_EQ(sent[0].Duration, static_cast<double>(faultSamples));
  EXPECT_GE(sent[0].Score, started[0].Score);
  EXPECT_EQ(sent[0].Meta, R"({"device":"ada0","metrics":["os.disk.ada0.avg_ios_in_progress"]})");
  EXPECT_EQ(sent[0].Type, "Disk Device Stall");
  EXPECT_TRUE(drain(f.tracker).empty());
}

TEST(DiskStallDetectorTest, DisabledDetectionStillReportsQueueDepth) {
  StallFixture f;
  EventOptions opts;
  opts.disableDiskFaultDetection = true;
  diskStallDetector d(f.clock, f.tracker, f.events, opts, counter());
  Disk a, b;
  b.dev = "da1";
  for (std::uint32_t ts = 1; ts < 50; ++ts) {
    a.step(1000, 5);
    b.step(0, 500);
    Sample s = telemetry::NewSample(1, ts);
    a.addTo(s);
    b.addTo(s);
    d.detect(s);
    EXPECT_TRUE(s.Has("os.disk.ada0.avg_ios_in_progress"));
    EXPECT_TRUE(s.Has("os.disk.da1.avg_ios_in_progress"));
  }
  EXPECT_EQ(d.FaultDetectorFor("da1")->DetectorFor("stall:disk") != nullptr, true);
  auto* stall = dynamic_cast<stall::Detector*>(d.FaultDetectorFor("da1")->DetectorFor("stall:disk"));
  ASSERT_NE(stall, nullptr);
  EXPECT_EQ(stall->ThroughputOptimizer().Observed(), 0);
}

TEST(DiskStallDetectorTest, DeviceCountIsBounded) {
  StallFixture f;
  diskStallDetector d(f.clock, f.tracker, f.events, EventOptions{}, counter());
  Sample s = telemetry::NewSample(1, 1);
  for (std::size_t i = 0; i < kMaxTrackedDevices + 50; ++i) {
    Disk disk;
    disk.dev = std::string("d").append(std::to_string(i));
    disk.addTo(s);
  }
  d.detect(s);
  EXPECT_EQ(d.DeviceCount(), kMaxTrackedDevices);
}

struct FullFixture {
  runtime::ManualClock clock{runtime::WallTime(std::chrono::seconds(1'800'000'000))};
  runtime::Channel<api::Event> events{100};
  EventOptions opts;
  diskFullDetector d{clock, events, opts, counter()};
  void feed(std::uint32_t ts, double percentFree, const std::string& dev = "ada0") {
    Sample s = telemetry::NewSample(5, ts);
    s.Add("os.disk." + dev + ".percent_free", percentFree, 'g');
    d.detect(s);
  }
};

TEST(DiskFullDetectorTest, CriticalEventAndHourlyReissue) {
  FullFixture f;
  f.opts.hostId = 5;
  diskFullDetector d(f.clock, f.events, f.opts, counter());
  auto feed = [&](std::uint32_t ts, double v) {
    Sample s = telemetry::NewSample(5, ts);
    s.Add("os.disk.ada0.percent_free", v, 'g');
    d.detect(s);
  };
  const std::uint32_t t0 = 1'000'000;
  feed(t0, 4.0);
  auto got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, t0);
  EXPECT_EQ(got[0].UUID, "u1");
  EXPECT_EQ(got[0].Host, 5u);
  EXPECT_EQ(got[0].Type, "Disk Device Full");
  EXPECT_EQ(got[0].Metric, "os.disk.ada0.percent_free");
  EXPECT_EQ(got[0].Level, "crit");
  EXPECT_EQ(got[0].Message, "4.0 percent space remaining");
  EXPECT_TRUE(got[0].Category.empty());
  for (std::uint32_t t = t0 + 1; t < t0 + 3600; ++t) {
    feed(t, 4.0);
  }
  EXPECT_TRUE(drain(f.events).empty());
  feed(t0 + 3600, 4.0);
  got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, t0 + 3600);
}

TEST(DiskFullDetectorTest, BandsAndEpisodes) {
  struct Step {
    std::uint32_t dt;  // seconds after start
    double value;
    const char* want;  // "" none, "crit" or "warn"
  };
  struct Case {
    const char* name;
    std::vector<Step> steps;
  };
  const Case cases[] = {
      {"warning then critical in one episode",
       {{0, 7.0, "warn"}, {10, 7.0, ""}, {20, 4.0, "crit"}, {30, 7.0, ""}}},
      {"recovery within the delay keeps the episode",
       {{0, 4.0, "crit"}, {600, 50, ""}, {1200, 4.0, ""}}},
      {"recovery after the delay forgets it",
       {{0, 4.0, "crit"}, {3599, 50, ""}, {3601, 50, ""}, {3602, 4.0, "crit"}}},
      {"NaN counts as recovered", {{0, 4.0, "crit"}, {4000, NAN, ""}, {4001, 4.0, "crit"}}},
      {"threshold values are not below", {{0, 5.0, "warn"}, {1, 10.0, ""}}},
      {"time going back does not re-issue", {{100, 4.0, "crit"}, {0, 4.0, ""}}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    FullFixture f;
    for (const auto& st : c.steps) {
      SCOPED_TRACE(st.dt);
      f.feed(2'000'000 + st.dt, st.value);
      auto got = drain(f.events);
      if (std::string(st.want).empty()) {
        EXPECT_TRUE(got.empty());
      } else {
        ASSERT_EQ(got.size(), 1u);
        EXPECT_EQ(got[0].Level, st.want);
        EXPECT_EQ(got[0].Type,
                  std::string(st.want) == "crit" ? "Disk Device Full" : "Disk Device Almost Full");
      }
    }
  }
}

TEST(DiskFullDetectorTest, ZeroTimestampUsesTheClock) {
  FullFixture f;
  f.feed(0, 4.0);
  auto got = drain(f.events);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Start, 1'800'000'000u);
  f.clock.Advance(3599s);
  f.feed(0, 4.0);
  EXPECT_TRUE(drain(f.events).empty());
  f.clock.Advance(1s);
  f.feed(0, 4.0);
  EXPECT_EQ(drain(f.events).size(), 1u);
}

struct SwapFixture {
  runtime::ManualClock clock{runtime::WallTime(std::chrono::seconds(1'800'000'000))};
  runtime::Channel<api::Event> events{100};
  std::unique_ptr<highSwapRateDetector> d = NewHighSwapRateDetector(clock, events, counter());
  double in = 0, out = 0;
  std::uint32_t ts = 1000;
  std::vector<api::Event> step(double inRate, double outRate) {
    in += inRate;
    out += outRate;
    Sample s = telemetry::NewSample(9, ts++);
    s.Add("os.mem.pages_swapped_in", in, 'd');
    s.Add("os.mem.pages_swapped_out", out, 'd');
    d->detect(s);
    return drain(events);
  }
};

TEST(SwapDetectorTest, FiresOnceAndRearmsBelowTen) {
  SwapFixture f;
  for (int i = 0; i < 5; ++i) {
    EXPECT_TRUE(f.step(0, 0).empty());
  }
  auto got = f.step(0, 150);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Type, "High Swap Activity");
  EXPECT_EQ(got[0].Metric, "os.mem.pages_swapped_out");
  EXPECT_EQ(got[0].Level, "crit");
  EXPECT_EQ(got[0].Host, 9u);
  EXPECT_EQ(got[0].Message, "150 pages/second");
  EXPECT_EQ(got[0].Start, 1'800'000'000u);
  EXPECT_TRUE(f.d->Active());

  int rearmedAt = 0;
  for (int i = 1; i <= 60 && rearmedAt == 0; ++i) {
    EXPECT_TRUE(f.step(0, 0).empty());
    if (!f.d->Active()) {
      rearmedAt = i;
    }
  }
  EXPECT_EQ(rearmedAt, 41);
  std::size_t fired = 0;
  for (int i = 0; i < 10; ++i) {
    fired += f.step(0, 500).size();
  }
  EXPECT_EQ(fired, 1u);
}

TEST(SwapDetectorTest, EqualAveragesNameSwappedInAndNoRateNeverRearms) {
  SwapFixture f;
  f.step(0, 0);
  auto got = f.step(200, 200);
  ASSERT_EQ(got.size(), 1u);
  EXPECT_EQ(got[0].Metric, "os.mem.pages_swapped_in");
  // A sample without the swap counters has no rate at all (-1): it does not re-arm.
  Sample none = telemetry::NewSample(9, f.ts++);
  f.d->detect(none);
  EXPECT_TRUE(f.d->Active());
}

TEST(SwapDetectorTest, MissingCountersAndNaN) {
  SwapFixture f;
  Sample s = telemetry::NewSample(9, 5);
  f.d->detect(s);
  Sample n = telemetry::NewSample(9, 6);
  n.Add("os.mem.pages_swapped_out", NAN, 'd');
  f.d->detect(n);
  EXPECT_TRUE(drain(f.events).empty());
}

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
  log::CaptureForTest capture;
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
