#pragma once

// A sysctl source that passes every read on to another and keeps the names read by name, so
// a test sees which variables a collector asks for.

#include <algorithm>
#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "sys/sysctl_source.h"

namespace hux::stats::testing {

class RecordingSysctl final : public sys::SysctlSource {
 public:
  explicit RecordingSysctl(sys::SysctlSource& inner) : inner_(inner) {}
  int Sysctl(std::span<const int> mib, void* out, std::size_t* outLen, int* err) override {
    return inner_.Sysctl(mib, out, outLen, err);
  }
  int SysctlByName(const std::string& name, void* out, std::size_t* outLen, int* err) override {
    names_.push_back(name);
    return inner_.SysctlByName(name, out, outLen, err);
  }
  const std::vector<std::string>& Names() const { return names_; }

 private:
  sys::SysctlSource& inner_;
  std::vector<std::string> names_;
};

// The interfaces of the MAC statistics among `names` ("dev.<path>.mac_stats.<counter>"), as
// their sysctl paths, in the order first read.
inline std::vector<std::string> InterfacePaths(const std::vector<std::string>& names) {
  static constexpr std::string_view kDev = "dev.";
  static constexpr std::string_view kStats = ".mac_stats.";
  std::vector<std::string> paths;
  for (const std::string& n : names) {
    const std::size_t at = n.find(kStats);
    if (n.rfind(kDev, 0) != 0 || at == std::string::npos) {
      continue;
    }
    std::string path = n.substr(kDev.size(), at - kDev.size());
    if (std::find(paths.begin(), paths.end(), path) == paths.end()) {
      paths.push_back(std::move(path));
    }
  }
  return paths;
}

}  // namespace hux::stats::testing
