#pragma once

// Value types of the plain option kinds and the number syntax they accept. The accepted
// texts match the suite's other agents, which are configured from the same files and
// environment: integers with an optional sign and a 0x / 0o / 0b / leading-0 base prefix
// (underscores between digits allowed), floats in decimal, exponent or hexadecimal-"p" form
// plus inf / infinity / nan, and the twelve spellings of a bool.

#include <chrono>
#include <cstdint>
#include <functional>
#include <string>
#include <string_view>

#include "config/flag_set.h"
#include "runtime/result.h"

namespace hux::config {

// Why a number text was rejected; the option set reports these two words.
enum class NumErr { kNone, kSyntax, kRange };

struct ParsedInt {
  std::int64_t value = 0;
  NumErr err = NumErr::kNone;
};
struct ParsedUint {
  std::uint64_t value = 0;
  NumErr err = NumErr::kNone;
};
struct ParsedFloat {
  double value = 0;
  NumErr err = NumErr::kNone;
};

// `bits` is the width of the target (64 for int64 and the platform word here).
ParsedInt ParseInt(std::string_view s, int bits = 64);
ParsedUint ParseUint(std::string_view s, int bits = 64);
ParsedFloat ParseFloat(std::string_view s);
// 1 t T TRUE true True / 0 f F FALSE false False.
runtime::Result<bool> ParseBool(std::string_view s);

// The error texts of the option set for a rejected number: "parse error", "value out of range".
runtime::Error NumError(NumErr err);

// Text forms.
std::string FormatInt(std::int64_t v);
std::string FormatUint(std::uint64_t v);
// Shortest digits, exponent from 1e+06 and below 1e-04 (1, 10, 0.5, 1e+06).
std::string FormatFloat(double v);

class BoolValue : public Value {
 public:
  explicit BoolValue(bool* p) : p_(p) {}
  std::string String() const override;
  runtime::Status Set(std::string_view text) override;
  bool IsBoolFlag() const override { return true; }
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  bool* p_;
};

class IntValue : public Value {
 public:
  explicit IntValue(std::int64_t* p) : p_(p) {}
  std::string String() const override;
  runtime::Status Set(std::string_view text) override;
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  std::int64_t* p_;
};

class UintValue : public Value {
 public:
  explicit UintValue(std::uint64_t* p) : p_(p) {}
  std::string String() const override;
  runtime::Status Set(std::string_view text) override;
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  std::uint64_t* p_;
};

class FloatValue : public Value {
 public:
  explicit FloatValue(double* p) : p_(p) {}
  std::string String() const override;
  runtime::Status Set(std::string_view text) override;
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  double* p_;
};

class DurationValue : public Value {
 public:
  explicit DurationValue(std::chrono::nanoseconds* p) : p_(p) {}
  std::string String() const override;
  runtime::Status Set(std::string_view text) override;
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  std::chrono::nanoseconds* p_;
};

class StringValue : public Value {
 public:
  explicit StringValue(std::string* p) : p_(p) {}
  std::string String() const override { return *p_; }
  runtime::Status Set(std::string_view text) override {
    p_->assign(text);
    return {};
  }
  std::function<void()> Saved() override { return [p = p_, v = *p_] { *p = v; }; }

 private:
  std::string* p_;
};

}  // namespace hux::config
