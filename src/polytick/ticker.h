#pragma once

// The multi-period ticker that drives all periodic work. (Owned by the polytick
// subsystem, which implements these.)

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

class Subscriber {
 public:
  virtual ~Subscriber() = default;
  // Marks the subscriber started and returns its tick queue (capacity 1, always holding the
  // newest tick). Receive from it until it is closed, then call Unsubscribe.
  virtual TickChannel& C() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Nuke() = 0;
  virtual void NukeOnDroppedRate(int pct) = 0;
  virtual bool NukedByDroppedRate() = 0;
  virtual void SetPeriod(std::int64_t period, std::int64_t offset) = 0;
  virtual void Unsubscribe() = 0;
};
using SubscriberPtr = std::shared_ptr<Subscriber>;

class Ticker {
 public:
  virtual ~Ticker() = default;
  virtual std::int64_t Dropped() = 0;
  virtual std::map<std::string, std::int64_t> DroppedDetails() = 0;
  virtual SubscriberPtr DrySubscribe(const std::string& name) = 0;
  virtual runtime::Latch& FinishCh() = 0;
  virtual bool IsSubscribed(const std::string& name) = 0;
  virtual void Stop() = 0;
  virtual runtime::Latch& StopCh() = 0;
  virtual bool Stopped() = 0;
  virtual SubscriberPtr Subscribe(const std::string& name) = 0;
};
using TickerPtr = std::shared_ptr<Ticker>;

}  // namespace hux::polytick
