#include "afd/events/disk_stall_detector.h"

#include <gtest/gtest.h>

#include <chrono>
#include <string>
#include <vector>

#include "afd/detectors/stall_detector.h"
#include "event_helpers.h"
#include "runtime/manual_clock.h"

namespace hux::afd::events {
namespace {

using namespace std::chrono_literals;
using telemetry::Sample;

using helpers::counter;
using helpers::Disk;
using helpers::drain;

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
  auto* stall =
      dynamic_cast<stall::Detector*>(d.FaultDetectorFor("da1")->DetectorFor("stall:disk"));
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

}  // namespace
}  // namespace hux::afd::events
