#include "polytick/ticker.h"

#include <mutex>
#include <stdexcept>
#include <unordered_map>
#include <utility>

#include "polytick/movingavg.h"
#include "runtime/failure.h"
#include "runtime/select.h"
#include "runtime/task.h"

namespace hux::polytick {

namespace {

using runtime::Duration;

class TickerImpl;

// A subscription's record, kept in the ticker's map. It holds no reference back to the
// ticker, so a ticker whose subscribers never unsubscribed is still freed with its last
// handle. Every field is guarded by the owning ticker's lock.
struct SubState {
  explicit SubState(std::string n, std::int64_t d) : ch(1), name(std::move(n)), dropped(d) {}

  // Caller holds the owner's lock.
  void closeLocked() {
    if (!chClosed) {
      chClosed = true;
      ch.Close();
    }
  }

  TickChannel ch;
  const std::string name;
  bool started = false;
  bool chClosed = false;
  bool unsubscribed = false;
  bool nukedByLostTicks = false;
  bool lastTickLost = false;
  std::int64_t dropped = 0;
  std::int64_t period = 1;
  std::int64_t ticksToSkip = 0;
  std::int64_t minSuccessPct = 0;
  std::optional<MovingAverage> successPct;
};

// The handle a subscriber task holds.
class SubscriberImpl final : public Subscriber {
 public:
  SubscriberImpl(std::shared_ptr<TickerImpl> owner, std::shared_ptr<SubState> st)
      : owner_(std::move(owner)), st_(std::move(st)) {}

  TickChannel& C() override;
  const std::string& Name() const override { return st_->name; }
  void Nuke() override;
  void NukeOnDroppedRate(int pct) override;
  bool NukedByDroppedRate() override;
  void SetPeriod(std::int64_t period, std::int64_t offset) override;
  void Unsubscribe() override;

 private:
  const std::shared_ptr<TickerImpl> owner_;
  const std::shared_ptr<SubState> st_;
};

class TickerImpl final : public Ticker, public std::enable_shared_from_this<TickerImpl> {
 public:
  TickerImpl(runtime::Clock& clock, Duration period, Duration offset)
      : clock_(clock), period_(period), offset_(offset) {}

  void start() {
    auto self = shared_from_this();
    runtime::Go("polytick", [self] {
      self->run();
      self->taskEnded_.Close();
    });
  }

  std::int64_t Dropped() override {
    std::lock_guard<std::mutex> lock(mux_);
    return dropped_;
  }

  std::map<std::string, std::int64_t> DroppedDetails() override {
    std::lock_guard<std::mutex> lock(mux_);
    std::map<std::string, std::int64_t> out;
    for (const auto& [name, sub] : subscribers_) {
      out[name] = sub->dropped;
    }
    out["ticker"] = dropped_;
    return out;
  }

  SubscriberPtr DrySubscribe(const std::string& name) override { return subscribe(name, true); }
  SubscriberPtr Subscribe(const std::string& name) override { return subscribe(name, false); }

  runtime::Latch& FinishCh() override { return finishCh_; }
  runtime::Latch& StopCh() override { return stopCh_; }

  bool IsSubscribed(const std::string& name) override {
    std::lock_guard<std::mutex> lock(mux_);
    return subscribers_.count(name) != 0;
  }

  bool Stopped() override {
    std::lock_guard<std::mutex> lock(mux_);
    return stopChClosed_;
  }

  void Stop() override {
    std::lock_guard<std::mutex> lock(mux_);
    if (stopChClosed_) {
      return;
    }
    stopChClosed_ = true;
    stopCh_.Close();
    // The base timer is the tick task's deadline; clearing the flag is all there is to stop.
    timerPresent_ = false;
    maybeFinishLocked();
  }

  TickerPtr WithContext(std::shared_ptr<runtime::Latch> ctx) override {
    auto self = shared_from_this();
    runtime::Go("polytick.ctx", [self, ctx = std::move(ctx)] {
      bool cancelled = false;
      runtime::Select()
          .Closed(self->stopCh_, [] {})
          .Closed(*ctx, [&] { cancelled = true; })
          .Wait();
      if (cancelled) {
        self->Stop();
      }
    });
    return self;
  }

  runtime::Latch& taskEnded() { return taskEnded_; }

 private:
  friend class SubscriberImpl;

  SubscriberPtr subscribe(const std::string& name, bool dry) {
    std::lock_guard<std::mutex> lock(mux_);
    std::int64_t dropped = 0;
    auto it = subscribers_.find(name);
    if (it != subscribers_.end()) {
      SubState& old = *it->second;
      dropped = old.dropped;
      // Marked unsubscribed so that its own later Unsubscribe leaves the new record alone.
      old.unsubscribed = true;
      old.closeLocked();
    }
    auto st = std::make_shared<SubState>(name, dropped);
    if (stopChClosed_ || dry) {
      st->closeLocked();
    }
    subscribers_.insert_or_assign(name, st);
    return std::make_shared<SubscriberImpl>(shared_from_this(), std::move(st));
  }

  // Caller holds mux_.
  void maybeFinishLocked() {
    if (!finishChClosed_ && stopChClosed_ && subscribers_.empty()) {
      finishChClosed_ = true;
      finishCh_.Close();
    }
  }

  // Caller holds mux_.
  void closeAllLocked() {
    for (auto& [name, sub] : subscribers_) {
      sub->closeLocked();
    }
  }

  // Returns false when stopped while waiting.
  bool sleepUntil(runtime::MonoTime deadline) {
    bool stopped = false;
    runtime::Select()
        .Closed(stopCh_, [&] { stopped = true; })
        .Deadline(clock_, deadline, [] {})
        .Wait();
    return !stopped;
  }

  void run() {
    const std::int64_t period = period_.count();
    const std::int64_t offset = offset_.count();
    runtime::MonoTime next = clock_.Monotonic() + period_;
    if (offset >= 0) {
      // Align to the wall clock: ticks fall where (ns since the epoch) mod period == offset.
      std::int64_t now = std::chrono::duration_cast<Duration>(clock_.Now().time_since_epoch())
                             .count();
      std::int64_t r = ((now % period) + period) % period;
      runtime::MonoTime aligned = clock_.Monotonic();
      if (r != offset) {
        aligned += Duration(r < offset ? offset - r : period + offset - r);
        // A stop during the wait ends it early; the check below then closes the queues.
        sleepUntil(aligned);
      }
      // The schedule follows the planned aligned time, not the moment this task woke: a
      // late wake-up (a loaded host) must not shift every later tick by its lateness.
      next = aligned + period_;
    }
    {
      std::lock_guard<std::mutex> lock(mux_);
      if (stopChClosed_) {
        closeAllLocked();
        return;
      }
      timerPresent_ = true;
    }
    loop(next, offset >= 0);
    std::lock_guard<std::mutex> lock(mux_);
    closeAllLocked();
  }

  void loop(runtime::MonoTime next, bool immediate) {
    if (immediate) {
      bool stopped = false;
      runtime::Select().Closed(stopCh_, [&] { stopped = true; }).Default([] {}).Wait();
      if (stopped) {
        return;
      }
      deliver(clock_.Now());
      skipMissed(next);
    }
    for (;;) {
      if (!sleepUntil(next)) {
        return;
      }
      deliver(clock_.Now());
      next += period_;
      skipMissed(next);
    }
  }

  // Like a periodic timer with a one-slot queue: ticks missed while we were late are
  // skipped, and the schedule keeps its phase.
  void skipMissed(runtime::MonoTime& next) {
    runtime::MonoTime now = clock_.Monotonic();
    if (next <= now) {
      next += period_ * ((now - next) / period_ + 1);
    }
  }

  void deliver(Tick t) {
    std::lock_guard<std::mutex> lock(mux_);
    for (auto& [name, ptr] : subscribers_) {
      SubState& s = *ptr;
      if (!s.started || s.chClosed) {
        continue;
      }
      if (s.ticksToSkip != 0) {
        --s.ticksToSkip;
        continue;
      }
      s.ticksToSkip = s.period - 1;
      Tick stale;
      if (s.ch.TryRecv(stale) == runtime::RecvStatus::kReceived) {
        ++s.dropped;
        ++dropped_;
        if (s.minSuccessPct > 0 && !s.lastTickLost) {
          s.lastTickLost = true;
          bool windowFull = s.successPct->samples >= 31;
          s.successPct->addSample(false);
          if (windowFull && s.successPct->percentSuccess() < s.minSuccessPct) {
            s.nukedByLostTicks = true;
            s.closeLocked();
            continue;
          }
        }
      } else if (s.minSuccessPct > 0) {
        s.lastTickLost = false;
        s.successPct->addSample(true);
      }
      s.ch.TrySend(t);
    }
  }

  runtime::Clock& clock_;
  const Duration period_;
  const Duration offset_;

  std::mutex mux_;
  std::unordered_map<std::string, std::shared_ptr<SubState>> subscribers_;
  bool timerPresent_ = false;
  runtime::Latch stopCh_;
  runtime::Latch finishCh_;
  bool stopChClosed_ = false;
  bool finishChClosed_ = false;
  std::int64_t dropped_ = 0;

  runtime::Latch taskEnded_;
};

TickChannel& SubscriberImpl::C() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  st_->started = true;
  return st_->ch;
}

void SubscriberImpl::Nuke() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  st_->closeLocked();
}

void SubscriberImpl::NukeOnDroppedRate(int pct) {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  if (pct >= 1 && pct <= 99) {
    st_->minSuccessPct = 100 - pct;
    st_->successPct.emplace();
  } else {
    st_->minSuccessPct = 0;
    st_->successPct.reset();
  }
  st_->lastTickLost = false;
}

bool SubscriberImpl::NukedByDroppedRate() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  return st_->nukedByLostTicks;
}

void SubscriberImpl::SetPeriod(std::int64_t period, std::int64_t offset) {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  SubState& s = *st_;
  bool changed;
  if (period < 1) {
    s.period = 0;
    s.ticksToSkip = -1;  // counts down for ever: paused
    changed = true;
  } else {
    changed = period != s.period;
    s.period = period;
    s.ticksToSkip = (offset >= 0 && offset < period) ? period - offset - 1 : 0;
  }
  if (changed && s.started && !s.chClosed) {
    // A tick queued under the old period would make the new schedule start one tick early.
    Tick pending;
    if (s.ch.TryRecv(pending) == runtime::RecvStatus::kReceived && s.ticksToSkip > 0) {
      --s.ticksToSkip;
    }
  }
}

void SubscriberImpl::Unsubscribe() {
  std::lock_guard<std::mutex> lock(owner_->mux_);
  if (!st_->unsubscribed) {
    st_->unsubscribed = true;
    auto it = owner_->subscribers_.find(st_->name);
    if (it != owner_->subscribers_.end() && it->second == st_) {
      owner_->subscribers_.erase(it);
    }
  }
  st_->closeLocked();
  owner_->maybeFinishLocked();
}

}  // namespace

TickerPtr New(runtime::Clock& clock, runtime::Duration period, runtime::Duration offset) {
  if (period <= runtime::Duration::zero()) {
    throw runtime::Panic("polytick: non-positive period for New");
  }
  auto t = std::make_shared<TickerImpl>(clock, period, offset);
  t->start();
  return t;
}

bool WaitTickTaskEndedForTest(Ticker& ticker, std::chrono::milliseconds limit) {
  auto* impl = dynamic_cast<TickerImpl*>(&ticker);
  if (impl == nullptr) {
    return false;
  }
  runtime::Clock& real = runtime::SystemClock();  // seam-ok: bounds a test's real wait
  return impl->taskEnded().WaitUntil(real, real.Monotonic() + limit);
}

}  // namespace hux::polytick
