#include "afd/events/event_detection.h"

#include <deque>
#include <memory>
#include <utility>

#include "afd/events/disk_full_detector.h"
#include "afd/events/disk_stall_detector.h"
#include "afd/events/swap_detector.h"
#include "log/log.h"
#include "runtime/select.h"
#include "runtime/task.h"
#include "sys/explogger.h"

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

// Takes events off the queue as they come and sends each in its own task, at most
// kMaxConcurrentSends at a time; the others wait in order (at most kMaxWaitingEvents, the
// oldest dropped first). When the queue is closed, sends what still waits, waits for every
// send and closes `done`.
void eventSender(runtime::Channel<api::Event>& events, runtime::Channel<int>& done,
                 api::EventSender& sender, checkin::StatePtr state, runtime::Clock& clock) {
  // Each send task posts here when it ends; room for all of them, so posting never waits.
  runtime::Channel<int> finished(kMaxConcurrentSends);
  WaitGroup wg;
  // However this ends, no send task may outlive what it refers to, and the detection task
  // must see `done` closed.
  struct Finish {
    WaitGroup& wg;
    checkin::State& state;
    runtime::Channel<int>& done;
    ~Finish() {
      wg.Wait();
      state.Exit();
      done.Close();
    }
  } finish{wg, *state, done};

  std::deque<api::Event> waiting;  // non-empty only while every send slot is taken
  int running = 0;
  std::uint64_t dropped = 0;
  sys::ExpLoggerState dropLog("", [&dropped](const std::string&, const runtime::Error& e) {
    log::Warnf("%s (%d dropped so far)", e.Message(), dropped);
  });
  auto startSend = [&](api::Event ev) {
    wg.Add(1);
    try {
      runtime::Go("sendEventToApi", [ev = std::move(ev), &sender, state, &wg, &finished]() mutable {
        struct Ended {  // also when the send fails by unwinding
          runtime::Channel<int>& finished;
          WaitGroup& wg;
          ~Ended() {
            finished.Send(1);
            wg.Done();  // the last thing this task touches
          }
        } ended{finished, wg};
        WaitGroup one;
        one.Add(1);
        sendEventToApi(std::move(ev), sender, *state, one);
      });
    } catch (...) {
      wg.Done();
      throw;
    }
    ++running;
  };

  bool open = true;
  while (open || running > 0) {
    runtime::Select sel;
    if (open) {
      sel.Recv(events, [&](std::optional<api::Event> e) {
        if (!e) {
          open = false;
        } else if (running < kMaxConcurrentSends) {
          startSend(std::move(*e));
        } else {
          if (waiting.size() >= kMaxWaitingEvents) {
            ++dropped;
            dropLog.Error(clock.Now(), runtime::Error("event " + waiting.front().UUID +
                                                      " dropped: the service does not keep up"));
            waiting.pop_front();
          }
          waiting.push_back(std::move(*e));
        }
      });
    }
    if (running > 0) {
      sel.Recv(finished, [&](std::optional<int>) {
        --running;
        if (!waiting.empty()) {
          api::Event next = std::move(waiting.front());
          waiting.pop_front();
          startSend(std::move(next));
        }
      });
    }
    sel.Wait();
  }
  if (dropped > 0) {
    log::Warnf("%d events dropped in all: the service did not keep up", dropped);
  }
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
              [&events, &done, &sender = env.sender, senderState, &clock = env.clock] {
                eventSender(events, done, sender, senderState, clock);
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
