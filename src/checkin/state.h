#pragma once

// A task's check-in handle. (Owned by the checkin subsystem, which implements it and
// StartWithTimeout.)

#include <functional>
#include <memory>
#include <string>

namespace hux::checkin {

class State {
 public:
  virtual ~State() = default;
  virtual void CondOk(bool ok) = 0;
  virtual void Error(const std::string& text) = 0;
  virtual void Exit() = 0;
  virtual std::string Get() = 0;
  virtual const std::string& Name() const = 0;
  virtual void Ok() = 0;
  virtual void Subscribe(std::function<void(const std::string&)> cb) = 0;
  virtual void Unfinished(const std::string& text) = 0;
  virtual void Warn(const std::string& text) = 0;
};
using StatePtr = std::shared_ptr<State>;

}  // namespace hux::checkin
