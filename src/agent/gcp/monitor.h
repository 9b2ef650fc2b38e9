#pragma once

// The import of Cloud Monitoring's metrics of this Compute Engine instance: the project and
// the instance come from the default credentials and the metadata server, the metric
// descriptors of interest are listed once, each metric is queried once a minute at its own
// second, and every minute's values go into the sample stream six minutes behind real
// time (Cloud Monitoring publishes a minute's points up to four minutes late), as 60
// samples, one per second of the current minute. All messages say "StackDriver".

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "agent/gcp/metric_list.h"
#include "checkin/state.h"
#include "cloud/gcp/metadata.h"
#include "net/http_client.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "runtime/result.h"
#include "telemetry/sample.h"

namespace hux::gcp {

using SampleQueue = runtime::Channel<telemetry::Sample>;
// A cancellation context: closed once, by whoever cancels.
using Context = std::shared_ptr<runtime::Latch>;

// What the import runs on.
struct MonitorEnv {
  runtime::Clock& clock;
  Getenv getenv;
  // Token endpoints and the Monitoring API (through the process's proxy settings).
  net::HttpClient& http;
  // The metadata server; null builds a direct client with short limits.
  std::shared_ptr<net::HttpClient> metadataHttp = nullptr;
  // The second of the minute a metric is queried at; null: pseudo-random, 8 to 54.
  std::function<int()> minuteOffset = nullptr;
  // Told of a metric monitor's steps: "started" once it takes ticks, "queried" after each
  // query, once the points are added.
  std::function<void(std::string_view step, const std::string& metric)> stepForTest = nullptr;
};

// Imports until `ctx` is cancelled or no metric is left, then returns (after at most 2 s
// more for the metric monitors). `credentialsFile` empty means the default credentials.
// Errors end it at once, among them the default-credentials lookup's
// "... could not find default credentials ..." off Google Cloud.
runtime::Status Monitor(const MonitorEnv& env, Context ctx, const std::string& credentialsFile,
                        std::uint64_t hostId, const std::string& projectId,
                        MonitoredResourceType resourceType, const std::string& resourceId,
                        SampleQueue& out, checkin::State& state);

// A subscription to a new ticker that ticks at second `second` of every minute and stops
// when `ctx` is cancelled.
struct MinuteTicks {
  polytick::SubscriberPtr sub;
  polytick::TickChannel& C() { return sub->C(); }
  void Unsubscribe() { sub->Unsubscribe(); }
};
MinuteTicks getTickerMinuteOffset(runtime::Clock& clock, const Context& ctx,
                                  const std::string& name, int second);

}  // namespace hux::gcp
