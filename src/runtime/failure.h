#pragma once

#include <exception>
#include <string>

namespace hux::runtime {

// An unwinding failure (Go's panic): raised for broken invariants and caught by the robust
// runner. It records the stack of the task at the point it was raised, since unwinding
// loses it.
class Panic : public std::exception {
 public:
  explicit Panic(std::string value);
  const char* what() const noexcept override { return value_.c_str(); }
  const std::string& Stack() const { return stack_; }

 private:
  std::string value_;
  std::string stack_;
};

// The current task's stack, one frame a line, innermost first, `skip` frames left out.
std::string CurrentStack(int skip = 0);

// The failure value of a caught exception as text ("unknown failure" for non-std ones).
std::string FailureText(const std::exception_ptr& e);
// The stack recorded with a failure: a Panic's own, else the stack at the catch site.
std::string FailureStack(const std::exception_ptr& e);

}  // namespace hux::runtime
