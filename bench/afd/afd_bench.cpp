// The per-second cost of fault detection: one observation of a disk's stall detector
// (2 x 40 models), and one pass of the event detectors over a sample with 10 disks.

#include <string>
#include <vector>

#include <benchmark/benchmark.h>

#include "afd/events/disk_full_detector.h"
#include "afd/events/disk_stall_detector.h"
#include "afd/events/swap_detector.h"
#include "afd/faults/fault_detector.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace {

using namespace hux;

void BM_StallDiskAddObservation(benchmark::State& state) {
  afd::FaultDetector fd(runtime::SystemClock());
  if (!fd.Register({afd::DetectorNameWithConfig("stall", "disk")}).Ok()) {
    state.SkipWithError("register failed");
    return;
  }
  std::uint32_t t = 1'700'000'000;
  int i = 0;
  // Past warm-up and coverage, so selection and the fault checks run in full.
  for (; i < 10000; ++i) {
    fd.AddObservation(1000 + (i * 37) % 21 - 10, 20 + (i * 11) % 5 - 2, t++);
  }
  for (auto _ : state) {
    benchmark::DoNotOptimize(fd.AddObservation(1000 + (i * 37) % 21 - 10, 20 + (i * 11) % 5 - 2, t++));
    ++i;
  }
}
BENCHMARK(BM_StallDiskAddObservation);

void BM_DetectSampleWithTenDisks(benchmark::State& state) {
  runtime::Clock& clock = runtime::SystemClock();
  runtime::Channel<api::Event> tracker(5);
  runtime::Channel<api::Event> events(10);
  afd::events::EventOptions options;
  afd::events::diskFullDetector diskFull(clock, events, options);
  afd::events::diskStallDetector diskStall(clock, tracker, events, options);
  auto swap = afd::events::NewHighSwapRateDetector(clock, events);

  telemetry::Sample s = telemetry::NewSample(1, 1'700'000'000);
  std::vector<std::string> devices;
  for (int d = 0; d < 10; ++d) {
    devices.push_back("ada" + std::to_string(d));
  }
  auto step = [&](int i) {
    ++s.Timestamp;
    for (const auto& dev : devices) {
      s.Points["os.disk." + dev + ".tput"].Value += 1000 + (i * 37) % 21;
      s.Points["os.disk." + dev + ".total_io_us"].Value += 500000;
      s.Points["os.disk." + dev + ".weighted_io_us"].Value += 500000.0 * (20 + (i * 11) % 5);
    }
  };
  for (const auto& dev : devices) {
    s.Add("os.disk." + dev + ".tput", 0, 'd');
    s.Add("os.disk." + dev + ".total_io_us", 0, 'd');
    s.Add("os.disk." + dev + ".weighted_io_us", 0, 'd');
    s.Add("os.disk." + dev + ".percent_free", 60, 'g');
  }
  s.Add("os.mem.pages_swapped_in", 0, 'd');
  s.Add("os.mem.pages_swapped_out", 0, 'd');
  int i = 0;
  for (; i < 10000; ++i) {
    step(i);
    diskFull.detect(s);
    swap->detect(s);
    diskStall.detect(s);
  }
  for (auto _ : state) {
    state.PauseTiming();
    step(i++);
    state.ResumeTiming();
    diskFull.detect(s);
    swap->detect(s);
    diskStall.detect(s);
  }
}
BENCHMARK(BM_DetectSampleWithTenDisks);

}  // namespace
