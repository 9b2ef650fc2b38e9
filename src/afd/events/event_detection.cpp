#include "afd/events/event_detection.h"

#include <memory>
#include <utility>

#include "afd/events/disk_full_detector.h"
#include "afd/events/disk_stall_detector.h"
#include "afd/events/swap_detector.h"
#include "log/log.h"
#include "runtime/task.h"

namespace hux::afd::events {

void WaitGroup::Add(int n) {
  std::lock_guard<std::mutex> lock(mu_);
  count_ += n;
}

void WaitGroup::Done() {
  std::lock_guard<std::mutex> lock(mu_);
  --count_;
  cv_.notify_all();
}

void WaitGroup::Wait() { WaitBelow(1); }

void WaitGroup::WaitBelow(int limit) {
  std::unique_lock<std::mutex> lock(mu_);
  cv_.wait(lock, [&] { return count_ < limit; });
}

void sendEventToApi(api::Event event, api::EventSender& sender, checkin::State& state,
                    WaitGroup& wg) {
  struct Signal {
    WaitGroup& wg;
    ~Signal() { wg.Done(); }
  } signal{wg};
  api::ApiResult result = sender.Create(event);
  state.CondOk(result.Ok());
  if (!result.Ok()) {
    log::Warnln(result.Err->Message());
    return;
  }
  log::Println("event", event.UUID, "sent to API");
}

namespace {

// Takes events off the queue and sends each in its own task; when the queue is closed, waits
// for every send and closes `done`.
void eventSender(runtime::Channel<api::Event>& events, runtime::Channel<int>& done,
                 api::EventSender& sender, checkin::StatePtr state) {
  WaitGroup wg;
  while (true) {
    wg.WaitBelow(kMaxConcurrentSends);
    std::optional<api::Event> e = events.Recv();
    if (!e) {
      break;
    }
    wg.Add(1);
    try {
      runtime::Go("sendEventToApi", [ev = std::move(*e), &sender, state, &wg]() mutable {
        sendEventToApi(std::move(ev), sender, *state, wg);
      });
    } catch (...) {
      wg.Done();
      throw;
    }
  }
  wg.Wait();
  state->Exit();
  done.Close();
}

}  // namespace

void detectEvents(runtime::Channel<api::Event>& trackerQueue,
                  runtime::Channel<telemetry::Sample>& in,
                  runtime::Channel<telemetry::Sample>& out, checkin::State& state,
                  const EventEnv& env) {
  runtime::Channel<api::Event> events(kEventQueueCapacity);
  runtime::Channel<int> done(1);
  checkin::StatePtr senderState = env.startState("sendEventToApi");
  runtime::Go("sendEventToApi.sender",
              [&events, &done, &sender = env.sender, senderState] {
                eventSender(events, done, sender, senderState);
              });
  // However this task ends (a failure unwinds it to the robust runner too), the sender must
  // see the end of its queue and finish before the queues it uses go away.
  struct Finish {
    runtime::Channel<api::Event>& events;
    runtime::Channel<int>& done;
    ~Finish() {
      events.Close();
      while (done.Recv()) {
      }
    }
  } finish{events, done};

  diskFullDetector diskFull(env.clock, events, env.options, env.uuid);
  diskStallDetector diskStall(env.clock, trackerQueue, events, env.options, env.uuid);
  auto swap = NewHighSwapRateDetector(env.clock, events, env.uuid);

  while (std::optional<telemetry::Sample> sample = in.Recv()) {
    diskFull.detect(*sample);
    swap->detect(*sample);
    diskStall.detect(*sample);
    out.Send(std::move(*sample));
    state.Ok();
  }
}

void detectOomEvents() {}

}  // namespace hux::afd::events
