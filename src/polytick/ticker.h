#pragma once

// The multi-period ticker that drives all periodic work: one base timer, any number of
// named subscribers, each with its own period (in base ticks) and offset. A subscriber that
// does not take its ticks never slows the timer or the others: its stale tick is replaced by
// the newest one and counted as dropped.
//
//   auto sub = ticker->Subscribe("GetCpusStatus");
//   auto& ch = sub->C();
//   while (auto tick = ch.Recv()) { ... }
//   sub->Unsubscribe();

#include <chrono>
#include <cstdint>
#include <map>
#include <memory>
#include <string>

#include "runtime/channel.h"
#include "runtime/clock.h"

namespace hux::polytick {

// A tick is the wall-clock time it stands for.
using Tick = runtime::WallTime;
using TickChannel = runtime::Channel<Tick>;

// A named subscription. Every operation except Name takes the owning ticker's lock.
class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started and returns its tick queue (capacity 1, always holding the
  // newest tick). No tick is delivered before the first call. Receive from it until it is
  // closed, then call Unsubscribe. The queue lives as long as the subscriber.
  virtual TickChannel& C() = 0;
  virtual const std::string& Name() const = 0;
  // Closes the queue (if still open).
  virtual void Nuke() = 0;
  // With 1 <= pct <= 99: close the queue once a lost tick brings the share of taken ticks
  // among the last 32 outcomes below 100 - pct percent (checked from the 32nd outcome on).
  // Any other value turns the watch off.
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  // One tick every `period` base ticks, the next one `period - offset` base ticks from now
  // (0 <= offset < period; another offset means "next base tick"). period < 1 pauses.
  virtual void SetPeriod(std::int64_t period, std::int64_t offset) = 0;
  // Removes the subscription and closes the queue. Idempotent.
  virtual void Unsubscribe() = 0;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

// Holds a subscription for a scope and unsubscribes when the scope ends, however it ends:
// a failure that unwinds a task still lets the ticker finish.
//
//   Subscription sub(ticker->Subscribe("GetCpusStatus"));
//   while (auto tick = sub->C().Recv()) { ... }
class Subscription {
 public:
  explicit Subscription(SubscriberPtr sub) : sub_(std::move(sub)) {}
  ~Subscription() {
    if (sub_) {
      sub_->Unsubscribe();
    }
  }
  Subscription(Subscription&& other) noexcept = default;
  Subscription& operator=(Subscription&&) = delete;
  Subscription(const Subscription&) = delete;
  Subscription& operator=(const Subscription&) = delete;

  Subscriber& operator*() const { return *sub_; }
  Subscriber* operator->() const { return sub_.get(); }
  const SubscriberPtr& Ptr() const { return sub_; }

 private:
  SubscriberPtr sub_;
};

class Ticker;
using TickerPtr = std::shared_ptr<Ticker>;

class Ticker {
 public:
  virtual ~Ticker() = default;
  // Dropped ticks of all subscribers since creation.
  virtual std::int64_t Dropped() = 0;
  // One entry per current subscriber, then "ticker" with the total.
  virtual std::map<std::string, std::int64_t> DroppedDetails() = 0;
  // As Subscribe, but the queue is closed at once.
  virtual SubscriberPtr DrySubscribe(const std::string& name) = 0;
  // Closed once the ticker is stopped and no subscriber is left.
  virtual runtime::Latch& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  // Stops the base timer; the tick task then closes every open subscriber queue. Idempotent.
  virtual void Stop() = 0;
  // Closed by Stop.
  virtual runtime::Latch& StopCh() = 0;
  virtual bool Stopped() = 0;
  // A new subscription under `name`; an existing one of that name is closed and its
  // dropped count carried over. After Stop the queue is closed at once.
  virtual SubscriberPtr Subscribe(const std::string& name) = 0;
  // Stops the ticker when `ctx` closes (a cancellation context). Returns this ticker.
  virtual TickerPtr WithContext(std::shared_ptr<runtime::Latch> ctx) = 0;
};

// Creates a ticker on `clock` and starts its tick task. `period` must be positive. An
// offset >= 0 aligns ticks to the wall clock (ticks fall where wall time mod period equals
// offset, and the first comes right after the alignment wait); a negative offset asks for
// no alignment (the first tick comes one period after start).
TickerPtr New(runtime::Clock& clock, runtime::Duration period, runtime::Duration offset);

// Waits (real time, up to `limit`) until the ticker's tick task has ended, so a test can
// destroy the clock it runs on. True when it has.
bool WaitTickTaskEndedForTest(Ticker& ticker,
                              std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace hux::polytick
