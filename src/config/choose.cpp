#include "config/choose.h"

namespace hux::config {

runtime::Result<StringChoose> StringChoose::New(std::map<std::string, int> options,
                                                std::string def) {
  if (options.count(def) == 0) {
    return runtime::Error("Invalid StringChoose map default option [" + def + "]");
  }
  StringChoose c;
  c.options_.insert(options.begin(), options.end());
  c.choice_ = std::move(def);
  return c;
}

runtime::Status StringChoose::Set(std::string_view text) {
  if (options_.find(text) == options_.end()) {
    return runtime::Error("value not allowed");
  }
  choice_.assign(text);
  return {};
}

int StringChoose::Int() const {
  auto it = options_.find(choice_);
  return it == options_.end() ? 0 : it->second;
}

}  // namespace hux::config
