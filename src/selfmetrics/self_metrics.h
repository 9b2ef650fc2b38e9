#pragma once

// Metrics about the agent itself: its API traffic and the ticks its ticker had to drop.

#include <cstdint>
#include <functional>
#include <string>
#include <vector>

#include "api/client.h"
#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::selfmetrics {

using SampleQueue = runtime::Channel<telemetry::Sample>;
// Where the traffic counters come from: the process's API clients by default.
using StatsSource = std::function<api::Stats()>;

// For each tick until the tick queue closes: one sample with the API client's totals
// ("agents.<agent>.api.total.req_count" / ".total.bytes_sent", 'd'), the bytes per first
// path segment ("agents.<agent>.api.<key>.bytes_sent", 'd') and, when they grew, the
// differences since the previous report ("agents.all.api.total.bytes_sent" /
// ".req_count", 'c'); then state.Ok(). Ends early if the sample queue is closed.
void GetApiTraffic(SampleQueue& out, std::uint64_t hostId, const std::string& agentName,
                   polytick::TickChannel& ticks, checkin::State& state,
                   const StatsSource& stats = api::GetStats);

// Once a second on its own timer: one sample with the dropped ticks of all tickers
// ("agents.<agent>.dropped_ticks", 'c') and, in passes where a ticker's total changed, each
// subscriber's non-zero count ("agents.<agent>.<subscriber>.dropped_ticks", 'g'). Ends
// without a last sample once every ticker has stopped, or when the queue is closed.
void GetMissedMultiticks(SampleQueue& out, std::uint64_t hostId, const std::string& agentName,
                         const std::vector<polytick::TickerPtr>& tickers, runtime::Clock& clock);

}  // namespace hux::selfmetrics
