// One datagram as the bridge receives it from any sender on the host: either encoding, with
// any names, types and values. Taken twice (a counter's second value, a summary's second
// duration), written as the remote writer's points, then both pages are made and must be
// ones a scraper takes; after the time to live nothing but the bridge's own health is left.

#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <span>

#include "aggregator/decoder.h"
#include "bridge.h"
#include "page_check.h"
#include "runtime/manual_clock.h"

using namespace hux;

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  const std::span<const std::uint8_t> gram(data, size);
  runtime::ManualClock clock;
  bridge::Bridge b(bridge::BridgeOptions{}, clock);
  b.HandleDatagram(gram, false);
  clock.Advance(std::chrono::seconds(1));
  b.HandleDatagram(gram, false);
  if (auto d = aggregator::DecodeDatagram(gram)) {
    b.GetStore().Add(d->observations, clock.Now(), [](bridge::Point&& p) {
      if (bridge::PointName(p).empty()) {
        std::abort();
      }
    });
  }
  for (auto f : {bridge::Format::kText004, bridge::Format::kOpenMetrics}) {
    fuzz::CheckPage(b.Page(f), f);
  }
  clock.Advance(bridge::kDefaultSeriesTtl + std::chrono::seconds(1));
  b.GetStore().Expire();
  if (b.GetStore().SeriesCount() != 0) {
    std::abort();
  }
  return 0;
}
