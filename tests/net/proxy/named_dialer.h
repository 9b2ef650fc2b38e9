#pragma once

#include <string>
#include <string_view>
#include <utility>

#include "net/proxy/dialer.h"

namespace hux::proxy::testing {

// Answers every dial with an error naming itself, so a test sees which dialer was chosen.
class NamedDialer final : public Dialer {
 public:
  explicit NamedDialer(std::string name) : name_(std::move(name)) {}
  runtime::Result<net::ConnPtr> DialContext(const net::Context&, std::string_view,
                                            std::string_view address) override {
    return runtime::Error(name_ + " " + std::string(address));
  }

 private:
  std::string name_;
};

}  // namespace hux::proxy::testing
