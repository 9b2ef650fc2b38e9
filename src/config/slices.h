#pragma once

#include <functional>
#include <initializer_list>
#include <string>
#include <string_view>
#include <vector>

#include "config/flag_set.h"

namespace hux::config {

// A list option written as comma-separated text ("a,b"). Setting it replaces the whole list
// with the non-empty pieces, blanks kept as they are; a text with no piece fails.
class StringSlice : public Value {
 public:
  StringSlice() = default;
  StringSlice(std::initializer_list<std::string> items) : items_(items) {}
  explicit StringSlice(std::vector<std::string> items) : items_(std::move(items)) {}

  std::string String() const override;
  runtime::Status Set(std::string_view text) override;

  const std::vector<std::string>& Items() const { return items_; }
  void Replace(std::vector<std::string> items) { items_ = std::move(items); }
  std::function<void()> Saved() override { return [this, v = items_] { items_ = v; }; }

 private:
  std::vector<std::string> items_;
};

}  // namespace hux::config
