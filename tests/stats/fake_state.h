#pragma once

// A check-in state that records what a collector reported.

#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "checkin/state.h"
#include "runtime/channel.h"
#include "telemetry/sample.h"

namespace hux::stats::testing {

class FakeState final : public checkin::State {
 public:
  void CondOk(bool ok) override { record(ok ? "OK" : "ERROR"); }
  void Error(const std::string& text) override { record("ERROR" + suffix(text)); }
  void Exit() override { record("EXIT"); }
  std::string Get() override {
    std::lock_guard<std::mutex> l(mu_);
    return words_.empty() ? "" : words_.back();
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { record("OK"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& text) override { record("UNFINISHED" + suffix(text)); }
  void Warn(const std::string& text) override { record("WARN" + suffix(text)); }

  std::vector<std::string> Words() {
    std::lock_guard<std::mutex> l(mu_);
    return words_;
  }

 private:
  static std::string suffix(const std::string& t) { return t.empty() ? "" : " " + t; }
  void record(std::string w) {
    std::lock_guard<std::mutex> l(mu_);
    words_.push_back(std::move(w));
  }
  std::mutex mu_;
  std::vector<std::string> words_;
  std::string name_ = "stats.Test";
};

// The next queued sample, if one is waiting.
inline std::optional<telemetry::Sample> Take(runtime::Channel<telemetry::Sample>& ch) {
  telemetry::Sample s;
  if (ch.TryRecv(s) != runtime::RecvStatus::kReceived) {
    return std::nullopt;
  }
  return s;
}

}  // namespace hux::stats::testing
