#pragma once

#include <cstddef>
#include <functional>
#include <memory>
#include <new>
#include <optional>
#include <random>
#include <type_traits>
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
  ~Select();

  template <class T, class F>
  Select& Recv(Channel<T>& ch, F&& onValue);
  // onClosed: a callable, or nullptr for none.
  template <class T, class F, class G = std::nullptr_t>
  Select& Send(Channel<T>& ch, T value, F&& onSent, G&& onClosed = nullptr);
  template <class F>
  Select& Closed(Latch& latch, F&& onClosed);
  template <class F>
  Select& Deadline(Clock& clock, MonoTime deadline, F&& onDeadline) {
    deadlineIndex_ = static_cast<int>(count_);
    clock_ = &clock;
    deadline_ = deadline;
    return add<HandlerCase<F>>(std::forward<F>(onDeadline));
  }
  template <class F>
  Select& Default(F&& onDefault) {
    defaultIndex_ = static_cast<int>(count_);
    return add<HandlerCase<F>>(std::forward<F>(onDefault));
  }

  int Wait();

 private:
  struct Case {
    virtual ~Case() = default;
    // Tries the operation under the source's lock; true when it completed.
    virtual bool tryFire() { return false; }
    virtual void run() = 0;
    Selectable* source = nullptr;  // null for the deadline and default cases
    bool receiving = false;
  };
  template <class T, class F>
  struct RecvCase;
  template <class T, class F, class G>
  struct SendCase;
  template <class F>
  struct LatchCase;
  template <class F>
  struct HandlerCase;

  // A select lives for one wait on its caller's stack, and the tasks' loops build one per
  // tick: the cases go into this inline room, so the common select allocates nothing. Only
  // a case too big for what is left, or a select of many cases, goes to the heap.
  static constexpr std::size_t kInlineCases = 6;
  static constexpr std::size_t kInlineBytes = 384;

  template <class C, class... Args>
  Select& add(Args&&... args) {
    void* at = nullptr;
    std::size_t offset = (used_ + alignof(C) - 1) & ~(alignof(C) - 1);
    if (alignof(C) <= alignof(std::max_align_t) && offset + sizeof(C) <= kInlineBytes) {
      at = room_ + offset;
      used_ = offset + sizeof(C);
    }
    Case* c = at != nullptr ? static_cast<Case*>(new (at) C(std::forward<Args>(args)...))
                            : static_cast<Case*>(new C(std::forward<Args>(args)...));
    if (count_ < kInlineCases) {
      inline_[count_] = c;
    } else {
      if (overflow_.empty()) {
        overflow_.assign(inline_, inline_ + kInlineCases);
      }
      overflow_.push_back(c);
    }
    ++count_;
    return *this;
  }
  Case* at(std::size_t i) const { return count_ <= kInlineCases ? inline_[i] : overflow_[i]; }
  bool isInline(const Case* c) const {
    auto p = reinterpret_cast<const unsigned char*>(c);
    return p >= room_ && p < room_ + kInlineBytes;
  }

  int tryAll();
  void registerAll(Waiter* w);
  void unregisterAll(Waiter* w);

  alignas(std::max_align_t) unsigned char room_[kInlineBytes];
  std::size_t used_ = 0;
  Case* inline_[kInlineCases] = {};
  std::vector<Case*> overflow_;  // every case, once there are more than kInlineCases
  std::size_t count_ = 0;
  int deadlineIndex_ = -1;
  int defaultIndex_ = -1;
  Clock* clock_ = nullptr;
  MonoTime deadline_ = kNoDeadline;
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

template <class T, class F, class G>
struct Select::SendCase final : Case {
  SendCase(Channel<T>& c, T v, F&& f, G&& closed)
      : ch(c), value(std::move(v)), fn(std::forward<F>(f)), onClosed(std::forward<G>(closed)) {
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
    } else if constexpr (!std::is_same_v<std::decay_t<G>, std::nullptr_t>) {
      using D = std::decay_t<G>;
      if constexpr (std::is_pointer_v<D> || std::is_same_v<D, std::function<void()>>) {
        if (!onClosed) {
          return;  // an empty std::function or a null function pointer
        }
      }
      onClosed();
    }
  }
  Channel<T>& ch;
  T value;
  std::decay_t<F> fn;
  std::decay_t<G> onClosed;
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

template <class F>
struct Select::HandlerCase final : Case {
  explicit HandlerCase(F&& f) : fn(std::forward<F>(f)) {}
  void run() override { fn(); }
  std::decay_t<F> fn;
};

template <class T, class F>
Select& Select::Recv(Channel<T>& ch, F&& onValue) {
  return add<RecvCase<T, F>>(ch, std::forward<F>(onValue));
}

template <class T, class F, class G>
Select& Select::Send(Channel<T>& ch, T value, F&& onSent, G&& onClosed) {
  return add<SendCase<T, F, G>>(ch, std::move(value), std::forward<F>(onSent),
                             std::forward<G>(onClosed));
}

template <class F>
Select& Select::Closed(Latch& latch, F&& onClosed) {
  return add<LatchCase<F>>(latch, std::forward<F>(onClosed));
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
