#pragma once

// A ticker subscription whose ticks a test puts in by hand, and whose period settings it
// records: for code that takes a Subscriber and should not wait for a real ticker.

#include <cstdint>
#include <string>

#include "polytick/ticker.h"
#include "runtime/latch.h"

namespace hux::testing {

class HandSubscriber final : public polytick::Subscriber {
 public:
  explicit HandSubscriber(std::string name, std::size_t capacity = 10)
      : ch(capacity), name_(std::move(name)) {}
  polytick::TickChannel& C() override { return ch; }
  const std::string& Name() const override { return name_; }
  void Nuke() override { ch.Close(); }
  void NukeOnDroppedRate(int) override {}
  bool NukedByDroppedRate() override { return false; }
  void SetPeriod(std::int64_t p, std::int64_t o) override {
    period = p;
    offset = o;
  }
  void Unsubscribe() override {
    ch.Close();
    unsubscribed.Close();
  }

  polytick::TickChannel ch;
  runtime::Latch unsubscribed;  // closed once the code under test has let go
  std::int64_t period = 0;
  std::int64_t offset = -2;  // none set

 private:
  std::string name_;
};

}  // namespace hux::testing
