#include "selfmetrics/self_metrics.h"

#include "telemetry/scrub.h"
#include "telemetry/ts.h"

namespace hux::selfmetrics {

void GetApiTraffic(SampleQueue& out, std::uint64_t hostId, const std::string& agentName,
                   polytick::TickChannel& ticks, checkin::State& state,
                   const StatsSource& stats) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".api.";
  std::uint64_t reportedRequests = 0;
  std::uint64_t reportedBytes = 0;
  while (auto tick = ticks.Recv()) {
    api::Stats s = stats();
    telemetry::Sample sample = telemetry::NewSample(hostId, ts::FromTime(*tick));
    sample.Add(prefix + "total.req_count", static_cast<double>(s.RequestCount), 'd');
    sample.Add(prefix + "total.bytes_sent", static_cast<double>(s.BytesTotal), 'd');
    if (reportedBytes < s.BytesTotal) {
      sample.Add("agents.all.api.total.bytes_sent",
                 static_cast<double>(s.BytesTotal - reportedBytes), 'c');
      reportedBytes = s.BytesTotal;
    }
    if (reportedRequests < s.RequestCount) {
      sample.Add("agents.all.api.total.req_count",
                 static_cast<double>(s.RequestCount - reportedRequests), 'c');
      reportedRequests = s.RequestCount;
    }
    for (const auto& [key, bytes] : s.BytesSent) {
      sample.Add(prefix + telemetry::ScrubMetricNameComponent(key) + ".bytes_sent",
                 static_cast<double>(bytes), 'd');
    }
    if (!out.Send(std::move(sample))) {
      return;
    }
    state.Ok();
  }
}

void GetMissedMultiticks(SampleQueue& out, std::uint64_t hostId, const std::string& agentName,
                         const std::vector<polytick::TickerPtr>& tickers, runtime::Clock& clock) {
  const std::string prefix = "agents." + telemetry::ScrubMetricNameComponent(agentName) + ".";
  struct Watch {
    std::int64_t lastDropped = 0;
    bool stopped = false;
  };
  std::vector<Watch> watch(tickers.size());
  std::size_t live = tickers.size();
  if (live == 0) {
    return;
  }
  runtime::MonoTime next = clock.Monotonic() + std::chrono::seconds(1);
  for (;;) {
    clock.SleepUntil(next);
    next += std::chrono::seconds(1);
    telemetry::Sample sample = telemetry::NewSample(hostId, ts::Now(clock));
    std::int64_t total = 0;
    for (std::size_t i = 0; i < tickers.size(); ++i) {
      polytick::Ticker& t = *tickers[i];
      std::int64_t d = t.Dropped();
      total += d;
      if (watch[i].stopped) {
        continue;
      }
      if (t.Stopped()) {
        watch[i].stopped = true;
        if (--live == 0) {
          return;  // shutdown: no last sample
        }
      }
      if (d != watch[i].lastDropped) {
        watch[i].lastDropped = d;
        for (const auto& [name, count] : t.DroppedDetails()) {
          if (name == "ticker" || count == 0) {
            continue;
          }
          std::string component = telemetry::ScrubMetricNameComponent(name);
          if (component.empty()) {
            continue;
          }
          sample.Add(prefix + component + ".dropped_ticks", static_cast<double>(count), 'g');
        }
      }
    }
    sample.Add(prefix + "dropped_ticks", static_cast<double>(total), 'c');
    if (!out.Send(std::move(sample))) {
      return;
    }
  }
}

}  // namespace hux::selfmetrics
