#pragma once

#include <cassert>
#include <optional>
#include <string>
#include <utility>
#include <variant>

namespace hux::runtime {

// An error value: a message that reads as the operation's failure, as in
// "sysctl kern.cp_times: no such file or directory". Likely environment failures are
// returned as values; only broken invariants unwind.
class Error {
 public:
  Error() = default;
  explicit Error(std::string message) : message_(std::move(message)) {}
  const std::string& Message() const { return message_; }
  bool operator==(const Error& other) const = default;

 private:
  std::string message_;
};

// A value or an Error (g++ 12 has no std::expected).
template <class T>
class [[nodiscard]] Result {
 public:
  Result(T value) : v_(std::move(value)) {}  // NOLINT: implicit on purpose
  Result(Error error) : v_(std::move(error)) {}  // NOLINT
  bool Ok() const { return v_.index() == 0; }
  explicit operator bool() const { return Ok(); }
  T& Value() & {
    assert(Ok());
    return std::get<0>(v_);
  }
  const T& Value() const& {
    assert(Ok());
    return std::get<0>(v_);
  }
  T&& Value() && {
    assert(Ok());
    return std::get<0>(std::move(v_));
  }
  T* operator->() { return &Value(); }
  const T* operator->() const { return &Value(); }
  T& operator*() & { return Value(); }
  const T& operator*() const& { return Value(); }
  const Error& Err() const {
    assert(!Ok());
    return std::get<1>(v_);
  }
  T ValueOr(T fallback) const& { return Ok() ? std::get<0>(v_) : std::move(fallback); }

 private:
  std::variant<T, Error> v_;
};

// Result of an operation that yields nothing but may fail.
class [[nodiscard]] Status {
 public:
  Status() = default;
  Status(Error error) : error_(std::move(error)) {}  // NOLINT
  static Status OkStatus() { return Status(); }
  bool Ok() const { return !error_.has_value(); }
  explicit operator bool() const { return Ok(); }
  const Error& Err() const {
    assert(!Ok());
    return *error_;
  }

 private:
  std::optional<Error> error_;
};

}  // namespace hux::runtime
