#pragma once

#include <condition_variable>
#include <cstddef>
#include <functional>
#include <mutex>
#include <string>

#include "afd/events/event_options.h"
#include "api/records.h"
#include "checkin/state.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "telemetry/sample.h"

namespace hux::afd::events {

// Capacity of the queue between the detectors and the event sender.
inline constexpr std::size_t kEventQueueCapacity = 10;
// Most events being sent to the service at once.
inline constexpr int kMaxConcurrentSends = 10;
// Most events waiting for a free send slot. The sender takes every event off the queue at
// once, whatever the service does, so the detectors (and the samples behind them) never wait
// for the service; when a hung service has let this many pile up, the oldest waiting event
// is dropped for each new one, counted and logged with back-off.
inline constexpr std::size_t kMaxWaitingEvents = 100;

// What the event detection task needs from the rest of the agent.
struct EventEnv {
  runtime::Clock& clock;
  // The events endpoint (Client::Events in the agent; a fake in tests). Must be thread-safe:
  // sends run concurrently.
  api::EventSender& sender;
  // Starts a check-in state without time-out (checkin::StartWithTimeout(name, 0) in the
  // agent). Called once, with "sendEventToApi".
  std::function<checkin::StatePtr(const std::string& name)> startState;
  EventOptions options;
  UuidSource uuid;  // optional
};

// Counts running sends; Wait blocks until none is left.
class WaitGroup {
 public:
  void Add(int n);
  void Done();
  void Wait();
  // Blocks until fewer than `limit` are running.
  void WaitBelow(int limit);

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  int count_ = 0;
};

// Sends one event to the service; reports the outcome on `state` (CondOk) and logs it; always
// signals `wg`. A failed send is not retried.
void sendEventToApi(api::Event event, api::EventSender& sender, checkin::State& state,
                    WaitGroup& wg);

// The event detection task: for each sample from `in`, runs the disk-full, swap-rate and disk
// stall detectors (which may add specimens), passes the sample on to `out` (waiting while it is
// full) and reports Ok on `state`. Events go through a 10-place queue to a sender task that
// calls `env.sender`; beginning stalls go to `trackerQueue` (the fault tracker's, capacity 5).
// Returns when `in` is closed and drained, after every event has been handed to the service.
void detectEvents(runtime::Channel<api::Event>& trackerQueue,
                  runtime::Channel<telemetry::Sample>& in,
                  runtime::Channel<telemetry::Sample>& out, checkin::State& state,
                  const EventEnv& env);

// Out-of-memory events: the kernel of this platform gives nothing to watch, so this returns at
// once.
void detectOomEvents();

}  // namespace hux::afd::events
