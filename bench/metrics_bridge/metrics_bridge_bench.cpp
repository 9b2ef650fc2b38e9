// hux-metrics-bridge's bounds: the memory one series costs (goal: under 1 KiB; statsd_exporter
// spends about 10 KiB), and a scrape of 100 000 series (goal: under a second).
//
//   build/bench/metrics_bridge/hux_metrics_bridge_bench
//
// The series are what a fleet sends: 200 hosts, each with the agent's kinds of names (CPU,
// memory, disks, interfaces, programs).

#include <benchmark/benchmark.h>

#if defined(__GLIBC__)
#include <malloc.h>
#endif

#include <string>
#include <vector>

#include "runtime/clock.h"
#include "store.h"

namespace {

using hux::telemetry::Observation;

// 500 names per host: 100 000 series for 200 hosts.
std::vector<Observation> hostObservations(std::uint64_t host) {
  std::vector<Observation> out;
  auto add = [&](std::string name, char type, double v) {
    out.push_back(Observation{host, std::move(name), v, static_cast<std::uint8_t>(type), 0, 0});
  };
  for (const char* s : {"user_us", "nice_us", "sys_us", "intr_us", "idle_us", "total_us"}) {
    add(std::string("os.cpu.") + s, 'd', 1e9);
  }
  add("os.cpu.util_pml", 'g', 500);
  add("os.cpu.loadavg", 'g', 1.5);
  for (int d = 0; d < 8; ++d) {
    for (const char* s : {"bytes_read", "bytes_written", "operations_read", "operations_write",
                          "duration_read_us", "duration_write_us", "busy_time_us",
                          "start_count", "end_count", "bytes_freed"}) {
      add("os.disk.ada" + std::to_string(d) + "." + s, 'd', 123456789);
    }
  }
  for (int i = 0; i < 4; ++i) {
    for (int c = 0; c < 46; ++c) {
      add("os.net.em_" + std::to_string(i) + ".counter_" + std::to_string(c), 'd', 4242);
    }
  }
  for (int p = 0; out.size() < 500; ++p) {
    for (const char* s : {"count", "user_us", "sys_us", "bytes_resident_mem"}) {
      if (out.size() < 500) {
        add("os.ps.program_" + std::to_string(p) + "." + s, 'g', 7);
      }
    }
  }
  return out;
}

std::size_t heapInUse() {
#if defined(__GLIBC__)
  const auto m = mallinfo2();
  return m.uordblks + m.hblkhd;  // small chunks and the mmapped large ones
#else
  return 0;
#endif
}

void BM_MemoryPerSeries(benchmark::State& state) {
  const int hosts = static_cast<int>(state.range(0));
  double perSeries = 0;
  std::size_t series = 0;
  for (auto _ : state) {
    hux::runtime::RealClock clock;
    const std::size_t before = heapInUse();
    {
      hux::bridge::Store store(hux::bridge::Reference::Builtin(), {}, clock);
      for (int h = 1; h <= hosts; ++h) {
        auto obs = hostObservations(static_cast<std::uint64_t>(h));
        store.Add(obs, clock.Now());
      }
      series = store.SeriesCount();
      perSeries = static_cast<double>(heapInUse() - before) / static_cast<double>(series);
    }
  }
  state.counters["series"] = static_cast<double>(series);
  state.counters["bytes_per_series"] = perSeries;
  if (perSeries >= 1024) {
    state.SkipWithError("a series costs 1 KiB or more");
  }
}
BENCHMARK(BM_MemoryPerSeries)->Arg(200)->Unit(benchmark::kMillisecond)->Iterations(1);

void BM_Scrape(benchmark::State& state) {
  hux::runtime::RealClock clock;
  hux::bridge::Store store(hux::bridge::Reference::Builtin(), {}, clock);
  for (int h = 1; h <= static_cast<int>(state.range(0)); ++h) {
    auto obs = hostObservations(static_cast<std::uint64_t>(h));
    store.Add(obs, clock.Now());
  }
  const auto format = state.range(1) == 0 ? hux::bridge::Format::kText004
                                          : hux::bridge::Format::kOpenMetrics;
  std::size_t bytes = 0;
  for (auto _ : state) {
    std::string page;
    store.Render(format, page);
    bytes = page.size();
    benchmark::DoNotOptimize(page.data());
  }
  state.counters["series"] = static_cast<double>(store.SeriesCount());
  state.counters["page_bytes"] = static_cast<double>(bytes);
}
BENCHMARK(BM_Scrape)->Args({200, 0})->Args({200, 1})->Unit(benchmark::kMillisecond);

// Taking observations: the receiver's cost per observation, all series already known.
void BM_AddObservations(benchmark::State& state) {
  hux::runtime::RealClock clock;
  hux::bridge::Store store(hux::bridge::Reference::Builtin(), {}, clock);
  auto obs = hostObservations(1);
  store.Add(obs, clock.Now());
  for (auto _ : state) {
    store.Add(obs, clock.Now());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<std::int64_t>(obs.size()));
}
BENCHMARK(BM_AddObservations);

}  // namespace
