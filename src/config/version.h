#pragma once

#include <string>
#include <string_view>

namespace hux::config {

// A program's version text ("1.8.447"); prints as itself.
class Version {
 public:
  Version() = default;
  explicit Version(std::string v) : v_(std::move(v)) {}
  const std::string& String() const { return v_; }
  bool operator==(const Version&) const = default;

 private:
  std::string v_;
};

}  // namespace hux::config
