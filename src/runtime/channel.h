#pragma once

#include <algorithm>
#include <cstddef>
#include <memory>
#include <mutex>
#include <optional>
#include <utility>
#include <vector>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace hux::runtime {

// Something a select can wait on: it keeps the waiters of the tasks blocked on it and
// notifies them on every change of state (a value added or taken, a close).
class Selectable {
 public:
  Selectable() = default;
  Selectable(const Selectable&) = delete;
  Selectable& operator=(const Selectable&) = delete;
  virtual ~Selectable() = default;

 protected:
  friend class Select;
  // Registers a waiter. `receiving` tells a rendezvous channel that a receiver is ready.
  void addWaiter(Waiter* w, bool receiving) {
    std::lock_guard lock(mu_);
    if (receiving) {
      ++receivers_;
      // A sender blocked on a rendezvous channel may go now that a receiver is ready.
      notifyLocked();
    }
    waiters_.push_back(w);
  }
  void removeWaiter(Waiter* w, bool receiving) {
    std::lock_guard lock(mu_);
    auto it = std::find(waiters_.begin(), waiters_.end(), w);
    if (it != waiters_.end()) {
      waiters_.erase(it);
    }
    if (receiving) {
      --receivers_;
    }
  }
  // Caller holds mu_.
  void notifyLocked() {
    for (Waiter* w : waiters_) {
      w->Notify();
    }
  }

  Mutex mu_;
  std::vector<Waiter*> waiters_;
  int receivers_ = 0;
};

// The values a channel holds, first in first out, in a ring of slots that grows (to the
// most the channel ever held at once) and never shrinks: a channel in steady use moves its
// values without allocating (and gives the room of a burst back once drained), where a deque would allocate a block for every few values
// (for every value, once a value is bigger than half its block).
template <class T>
class Ring {
 public:
  // Room a drained ring keeps; a bigger one is released once it is empty again.
  static constexpr std::size_t kKeptSlots = 16;

  bool empty() const { return size_ == 0; }
  std::size_t size() const { return size_; }
  T& front() { return *slots_[head_]; }
  void push_back(T&& v) {
    if (size_ == slots_.size()) {
      grow();
    }
    slots_[(head_ + size_) % slots_.size()].emplace(std::move(v));
    ++size_;
  }
  void pop_front() {
    slots_[head_].reset();
    head_ = (head_ + 1) % slots_.size();
    --size_;
    if (size_ == 0 && slots_.size() > kKeptSlots) {
      std::vector<std::optional<T>>().swap(slots_);  // a burst is over: give its room back
      head_ = 0;
    }
  }

 private:
  void grow() {
    std::vector<std::optional<T>> bigger(std::max<std::size_t>(1, slots_.size() * 2));
    for (std::size_t i = 0; i < size_; ++i) {
      bigger[i].emplace(std::move(*slots_[(head_ + i) % slots_.size()]));
    }
    slots_ = std::move(bigger);
    head_ = 0;
  }
  std::vector<std::optional<T>> slots_;
  std::size_t head_ = 0;
  std::size_t size_ = 0;
};

enum class SendStatus { kSent, kFull, kClosed };
enum class RecvStatus { kReceived, kEmpty, kClosed };

// A bounded queue between tasks, like a Go channel. A closed channel accepts no more
// values; receivers still drain what it holds, then see it closed. Capacity 0 makes a
// rendezvous: a send completes only when a receiver is ready to take the value.
// Thread-safe. Use blocking operations, or Select for several channels and a deadline.
template <class T>
class Channel final : public Selectable {
 public:
  explicit Channel(size_t capacity) : capacity_(capacity) {}

  // Blocks while full. Returns false (and drops the value) when the channel is closed.
  bool Send(T value);
  // Blocks while empty. Returns nullopt once the channel is closed and drained.
  std::optional<T> Recv();

  SendStatus TrySend(T&& value) {
    std::lock_guard lock(mu_);
    return trySendLocked(value);
  }
  SendStatus TrySend(const T& value) {
    T copy = value;
    return TrySend(std::move(copy));
  }
  RecvStatus TryRecv(T& out) {
    std::lock_guard lock(mu_);
    std::optional<T> got;
    RecvStatus st = tryRecvLocked(got);
    if (got) {
      out = std::move(*got);
    }
    return st;
  }

  // Idempotent.
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notifyLocked();
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  size_t Size() {
    std::lock_guard lock(mu_);
    return items_.size();
  }
  size_t Capacity() const { return capacity_; }

 private:
  friend class Select;

  // Leaves `value` untouched unless it was sent.
  SendStatus trySendLocked(T& value) {
    if (closed_) {
      return SendStatus::kClosed;
    }
    size_t room = capacity_ > 0 ? capacity_ : static_cast<size_t>(std::max(receivers_, 0));
    if (items_.size() >= room) {
      return SendStatus::kFull;
    }
    items_.push_back(std::move(value));
    notifyLocked();
    return SendStatus::kSent;
  }
  RecvStatus tryRecvLocked(std::optional<T>& out) {
    if (!items_.empty()) {
      out.emplace(std::move(items_.front()));
      items_.pop_front();
      notifyLocked();
      return RecvStatus::kReceived;
    }
    return closed_ ? RecvStatus::kClosed : RecvStatus::kEmpty;
  }

  const size_t capacity_;
  Ring<T> items_;
  bool closed_ = false;
};

// A signal that is closed once and stays closed: stop and finish signals. Waiting on a
// closed latch returns at once. Thread-safe; Close is idempotent.
class Latch final : public Selectable {
 public:
  void Close() {
    std::lock_guard lock(mu_);
    closed_ = true;
    notifyLocked();
  }
  bool IsClosed() {
    std::lock_guard lock(mu_);
    return closed_;
  }
  // Blocks until closed.
  void Wait();
  // Blocks until closed (true) or until `deadline` on `clock` (false).
  bool WaitUntil(Clock& clock, MonoTime deadline);

 private:
  friend class Select;
  bool closed_ = false;
};

template <class T>
using ChannelPtr = std::shared_ptr<Channel<T>>;

template <class T>
ChannelPtr<T> MakeChannel(size_t capacity) {
  return std::make_shared<Channel<T>>(capacity);
}

}  // namespace hux::runtime

#include "runtime/select.h"  // IWYU pragma: export (Send/Recv are built on Select)

namespace hux::runtime {

template <class T>
bool Channel<T>::Send(T value) {
  bool sent = false;
  Select().Send(*this, std::move(value), [&] { sent = true; }).Wait();
  return sent;
}

template <class T>
std::optional<T> Channel<T>::Recv() {
  std::optional<T> got;
  Select().Recv(*this, [&](std::optional<T> v) { got = std::move(v); }).Wait();
  return got;
}

}  // namespace hux::runtime
