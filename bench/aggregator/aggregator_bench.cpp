// The cost of getting a sample onto the wire: both encodings over a 500-point sample, and
// the sender's whole per-sample path (count metric, observations, encoding, write) with a
// client that discards what it is given, so the kernel's share is left out.

#include <benchmark/benchmark.h>

#include <array>
#include <string>
#include <vector>

#include "counting_malloc.h"
#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"
#include "aggregator/sender.h"
#include "runtime/clock.h"
#include "runtime/task.h"

namespace hux::aggregator {
namespace {

telemetry::Sample sample500() {
  telemetry::Sample s = telemetry::NewSample(123456789, 1700000000);
  for (int i = 0; i < 500; ++i) {
    // Names and values shaped like the collectors' ("os.disk.ada0.bytes_read", ...).
    std::string name = "os.disk.ada" + std::to_string(i % 8) + ".metric_" + std::to_string(i);
    s.Add(name, 1234567.0 + i * 0.25, i % 3 == 0 ? 'd' : 'g');
  }
  return s;
}

void BM_BinaryEncode500(benchmark::State& state) {
  std::vector<telemetry::Observation> obs;
  sample500().FillObservations(obs);
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  std::size_t bytes = 0;
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    std::span<const telemetry::Observation> rest(obs);
    while (!rest.empty()) {
      BinbufResult r = EncodeObservationsBinbuf(rest, buf);
      benchmark::DoNotOptimize(buf.data());
      bytes += r.length;
      rest = rest.subspan(r.n);
    }
  }
  auto n = static_cast<double>(state.iterations()) * static_cast<double>(obs.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["bytes_per_obs"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_BinaryEncode500);

void BM_PlainEncode500(benchmark::State& state) {
  std::vector<telemetry::Observation> obs;
  sample500().FillObservations(obs);
  std::string buf;
  buf.reserve(2 * kMaxDatagramSize);
  std::size_t bytes = 0;
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    buf.clear();
    for (const auto& o : obs) {
      EncodeObservation(o, buf);
      if (buf.size() >= kMaxDatagramSize) {
        bytes += buf.size();
        benchmark::DoNotOptimize(buf.data());
        buf.clear();
      } else {
        buf.push_back('\n');
      }
    }
    bytes += buf.size();
  }
  auto n = static_cast<double>(state.iterations()) * static_cast<double>(obs.size());
  state.SetItemsProcessed(static_cast<int64_t>(n));
  state.counters["bytes_per_obs"] = static_cast<double>(bytes) / n;
}
BENCHMARK(BM_PlainEncode500);

class DiscardClient final : public Client {
 public:
  std::string Addr() override { return "discard"; }
  runtime::Status Close() override { return {}; }
  bool IsPacketOriented() override { return true; }
  void Reset() override {}
  runtime::Result<std::size_t> Write(std::span<const std::uint8_t> d) override {
    benchmark::DoNotOptimize(d.data());
    return d.size();
  }
};

// Copying the 500-point sample: the producer's share in the next benchmark, for subtraction.
void BM_SampleCopy500(benchmark::State& state) {
  const telemetry::Sample tmpl = sample500();
  for (auto _ : state) {
    telemetry::Sample s = tmpl;
    benchmark::DoNotOptimize(s);
  }
}
BENCHMARK(BM_SampleCopy500);

// The whole sender per sample, through the queue. The samples carry an old second, so the
// binary sender sends each at once instead of pacing it over the second.
void BM_SenderPerSample500(benchmark::State& state) {
  const bool binary = state.range(0) == 1;
  const telemetry::Sample tmpl = sample500();
  SampleQueue queue(400);
  DoneQueue done(1);
  ClientFactory discard = [](const std::string&, const std::string&) {
    return runtime::Result<ClientPtr>(ClientPtr(std::make_unique<DiscardClient>()));
  };
  runtime::Clock& clock = runtime::SystemClock();
  runtime::Task sender("bench-sender", [&] {
    if (binary) {
      SendGobsToAggregator(clock, queue, &done, "discard", "hux-os-metrics", nullptr, discard);
    } else {
      SendToAggregator(clock, queue, &done, "discard", "hux-os-metrics", nullptr, discard);
    }
  });
  for (auto _ : state) {
    telemetry::Sample s = tmpl;
    s.Timestamp = 1;
    queue.Send(std::move(s));
  }
  queue.Close();
  done.Recv();
  sender.Join();
  state.SetItemsProcessed(state.iterations() * 501);
  state.SetLabel(binary ? "binary" : "plain");
}
BENCHMARK(BM_SenderPerSample500)->Arg(0)->Arg(1)->UseRealTime();

}  // namespace
}  // namespace hux::aggregator
