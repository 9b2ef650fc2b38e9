#pragma once

#include <mutex>
#include <string>
#include <vector>

#include "api/records.h"
#include "checkin/state.h"

namespace hux::afd::testing {

// A check-in state that records what its task reported.
class FakeState final : public checkin::State {
 public:
  explicit FakeState(std::string name = "fake") : name_(std::move(name)) {}
  void CondOk(bool ok) override { add(ok ? "CondOk(true)" : "CondOk(false)"); }
  void Error(const std::string& text) override { add("Error(" + text + ")"); }
  void Exit() override { add("Exit"); }
  std::string Get() override {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_.empty() ? "" : calls_.back();
  }
  const std::string& Name() const override { return name_; }
  void Ok() override { add("Ok"); }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string& text) override { add("Unfinished(" + text + ")"); }
  void Warn(const std::string& text) override { add("Warn(" + text + ")"); }

  std::vector<std::string> Calls() {
    std::lock_guard<std::mutex> lock(mu_);
    return calls_;
  }
  int Count(const std::string& call) {
    std::lock_guard<std::mutex> lock(mu_);
    int n = 0;
    for (const auto& c : calls_) {
      n += c == call ? 1 : 0;
    }
    return n;
  }

 private:
  void add(std::string c) {
    std::lock_guard<std::mutex> lock(mu_);
    calls_.push_back(std::move(c));
  }
  std::string name_;
  std::mutex mu_;
  std::vector<std::string> calls_;
};

// The events endpoint, answering every call with success or with the error given.
class FakeEventSender final : public api::EventSender {
 public:
  api::ApiResult Create(api::Event& event) override {
    std::lock_guard<std::mutex> lock(mu_);
    events_.push_back(event);
    api::ApiResult r;
    if (!failWith_.empty()) {
      r.Err = runtime::Error(failWith_);
    }
    return r;
  }
  void FailWith(std::string message) {
    std::lock_guard<std::mutex> lock(mu_);
    failWith_ = std::move(message);
  }
  std::vector<api::Event> Events() {
    std::lock_guard<std::mutex> lock(mu_);
    return events_;
  }

 private:
  std::mutex mu_;
  std::vector<api::Event> events_;
  std::string failWith_;
};

}  // namespace hux::afd::testing
