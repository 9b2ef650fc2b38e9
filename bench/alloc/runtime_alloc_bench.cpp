// Allocations per operation on the runtime's steady paths: a task's loop selects on its
// tick channel, its stop latch and a deadline once a second, and moves a sample through a
// channel. Each should allocate nothing once warm (allocs_per_iter 0).

#include <benchmark/benchmark.h>

#include <optional>
#include <string>

#include "counting_malloc.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::runtime {
namespace {

telemetry::Sample sampleOf(int points) {
  telemetry::Sample s;
  for (int i = 0; i < points; ++i) {
    s.Add("os.bench.metric" + std::to_string(i), i, 'g');
  }
  return s;
}

// The shape of a collector's loop: a value ready on the channel, a stop latch and a
// deadline, with handlers that capture by reference.
void BM_SelectRecvClosedDeadline(benchmark::State& state) {
  Channel<telemetry::Sample> ch(4);
  Latch stop;
  Clock& clock = SystemClock();
  const MonoTime far = clock.Monotonic() + std::chrono::hours(1);
  telemetry::Sample s = sampleOf(20);
  int got = 0, stopped = 0, expired = 0;
  ch.Send(std::move(s));  // warm: the channel's ring has its slot
  Select().Recv(ch, [&](std::optional<telemetry::Sample> v) {
    if (v) {
      s = std::move(*v);
    }
  }).Wait();
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    ch.TrySend(std::move(s));
    Select()
        .Recv(ch, [&](std::optional<telemetry::Sample> v) {
          if (v) {
            s = std::move(*v);
            ++got;
          }
        })
        .Closed(stop, [&] { ++stopped; })
        .Deadline(clock, far, [&] { ++expired; })
        .Wait();
  }
  benchmark::DoNotOptimize(got + stopped + expired);
}
BENCHMARK(BM_SelectRecvClosedDeadline);

// A deadline that has passed with nothing ready: the wait path of a ticker's select.
void BM_SelectDeadlinePassed(benchmark::State& state) {
  Channel<int> ch(1);
  Latch stop;
  Clock& clock = SystemClock();
  int expired = 0;
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    Select()
        .Recv(ch, [&](std::optional<int>) {})
        .Closed(stop, [] {})
        .Deadline(clock, MonoTime(), [&] { ++expired; })
        .Wait();
  }
  benchmark::DoNotOptimize(expired);
}
BENCHMARK(BM_SelectDeadlinePassed);

// The blocking Send and Recv of a channel, and a send select with a closed handler.
void BM_ChannelSendRecv(benchmark::State& state) {
  Channel<telemetry::Sample> ch(2);
  telemetry::Sample s = sampleOf(20);
  ch.Send(std::move(s));
  if (auto v = ch.Recv()) {
    s = std::move(*v);
  }
  bench::AllocationsPerIteration allocs(state);
  for (auto _ : state) {
    bool sent = false, closed = false;
    Select()
        .Send(ch, std::move(s), [&] { sent = true; }, [&] { closed = true; })
        .Default([] {})
        .Wait();
    if (auto v = ch.Recv()) {
    s = std::move(*v);
  }
    benchmark::DoNotOptimize(sent || closed);
  }
}
BENCHMARK(BM_ChannelSendRecv);

}  // namespace
}  // namespace hux::runtime
