#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "config/flag_set.h"
#include "runtime/result.h"

namespace hux::config {

// A choice among fixed words, each standing for a number ("auto" -> 0, "true" -> 1, ...).
class StringChoose : public Value {
 public:
  // Fails with "Invalid StringChoose map default option [<def>]" when `def` is not a key.
  static runtime::Result<StringChoose> New(std::map<std::string, int> options, std::string def);

  StringChoose() = default;  // no words; every Set fails
  std::string String() const override { return choice_; }
  // Accepts only a key of the map; "value not allowed" otherwise, keeping the choice.
  runtime::Status Set(std::string_view text) override;

  int Int() const;
  bool Is(std::string_view word) const { return choice_ == word; }
  std::function<void()> Saved() override { return [this, v = choice_] { choice_ = v; }; }

 private:
  std::map<std::string, int, std::less<>> options_;
  std::string choice_;
};

}  // namespace hux::config
