#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <random>
#include <utility>
#include <vector>

#include "runtime/clock.h"

namespace hux::runtime {

template <class T>
class Channel;
class Latch;
class Selectable;

// Waits on several channel operations and an optional deadline, and runs the handler of
// exactly one case: whichever is ready first; among several ready ones, a random one (so no
// ready case starves). Like Go's select:
//
//   Select()
//       .Recv(ticks, [&](std::optional<Tick> t) { ... })   // nullopt: closed and drained
//       .Closed(stop, [&] { ... })
//       .Deadline(clock, clock.Monotonic() + 5s, [&] { ... })
//       .Wait();
//
// A send case fires when the value was queued (onSent) or when the channel is closed
// (onClosed, if given; the value is dropped). Default makes the select non-blocking.
// Handlers run after every lock is released. Wait returns the index of the case that ran,
// counting cases in the order they were added.
class Select {
 public:
  Select() = default;
  Select(const Select&) = delete;
  Select& operator=(const Select&) = delete;

  template <class T, class F>
  Select& Recv(Channel<T>& ch, F&& onValue);
  template <class T, class F>
  Select& Send(Channel<T>& ch, T value, F&& onSent, std::function<void()> onClosed = nullptr);
  template <class F>
  Select& Closed(Latch& latch, F&& onClosed);
  template <class F>
  Select& Deadline(Clock& clock, MonoTime deadline, F&& onDeadline) {
    deadlineIndex_ = static_cast<int>(cases_.size());
    cases_.push_back(nullptr);
    clock_ = &clock;
    deadline_ = deadline;
    onDeadline_ = std::forward<F>(onDeadline);
    return *this;
  }
  template <class F>
  Select& Default(F&& onDefault) {
    defaultIndex_ = static_cast<int>(cases_.size());
    cases_.push_back(nullptr);
    onDefault_ = std::forward<F>(onDefault);
    return *this;
  }

  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    // Tries the operation under the source's lock; true when it completed.
    virtual bool tryFire() = 0;
    virtual void run() = 0;
    Selectable* source = nullptr;
    bool receiving = false;
  };
  template <class T, class F>
  struct RecvCase;
  template <class T, class F>
  struct SendCase;
  template <class F>
  struct LatchCase;

  int tryAll();
  void registerAll(Waiter* w);
  void unregisterAll(Waiter* w);

  std::vector<std::unique_ptr<Case>> cases_;  // null for the deadline and default slots
  int deadlineIndex_ = -1;
  int defaultIndex_ = -1;
  Clock* clock_ = nullptr;
  MonoTime deadline_ = kNoDeadline;
  std::function<void()> onDeadline_;
  std::function<void()> onDefault_;
};

}  // namespace hux::runtime

#include "runtime/channel.h"

namespace hux::runtime {

template <class T, class F>
struct Select::RecvCase final : Case {
  RecvCase(Channel<T>& c, F&& f) : ch(c), fn(std::forward<F>(f)) {
    source = &c;
    receiving = true;
  }
  bool tryFire() override {
    std::lock_guard lock(ch.mu_);
    switch (ch.tryRecvLocked(got)) {
      case RecvStatus::kReceived:
        return true;
      case RecvStatus::kClosed:
        return true;
      case RecvStatus::kEmpty:
        return false;
    }
    return false;
  }
  void run() override { fn(std::move(got)); }
  Channel<T>& ch;
  std::decay_t<F> fn;
  std::optional<T> got;
};

template <class T, class F>
struct Select::SendCase final : Case {
  SendCase(Channel<T>& c, T v, F&& f, std::function<void()> closed)
      : ch(c), value(std::move(v)), fn(std::forward<F>(f)), onClosed(std::move(closed)) {
    source = &c;
  }
  bool tryFire() override {
    std::lock_guard lock(ch.mu_);
    switch (ch.trySendLocked(value)) {
      case SendStatus::kSent:
        sent = true;
        return true;
      case SendStatus::kClosed:
        return true;
      case SendStatus::kFull:
        return false;
    }
    return false;
  }
  void run() override {
    if (sent) {
      fn();
    } else if (onClosed) {
      onClosed();
    }
  }
  Channel<T>& ch;
  T value;
  std::decay_t<F> fn;
  std::function<void()> onClosed;
  bool sent = false;
};

template <class F>
struct Select::LatchCase final : Case {
  LatchCase(Latch& l, F&& f) : latch(l), fn(std::forward<F>(f)) { source = &l; }
  bool tryFire() override {
    std::lock_guard lock(latch.mu_);
    return latch.closed_;
  }
  void run() override { fn(); }
  Latch& latch;
  std::decay_t<F> fn;
};

template <class T, class F>
Select& Select::Recv(Channel<T>& ch, F&& onValue) {
  cases_.push_back(std::make_unique<RecvCase<T, F>>(ch, std::forward<F>(onValue)));
  return *this;
}

template <class T, class F>
Select& Select::Send(Channel<T>& ch, T value, F&& onSent, std::function<void()> onClosed) {
  cases_.push_back(std::make_unique<SendCase<T, F>>(ch, std::move(value),
                                                    std::forward<F>(onSent),
                                                    std::move(onClosed)));
  return *this;
}

template <class F>
Select& Select::Closed(Latch& latch, F&& onClosed) {
  cases_.push_back(std::make_unique<LatchCase<F>>(latch, std::forward<F>(onClosed)));
  return *this;
}

inline void Latch::Wait() {
  Select().Closed(*this, [] {}).Wait();
}

inline bool Latch::WaitUntil(Clock& clock, MonoTime deadline) {
  bool closed = false;
  Select().Closed(*this, [&] { closed = true; }).Deadline(clock, deadline, [] {}).Wait();
  return closed;
}

}  // namespace hux::runtime
