#pragma once

#include <optional>
#include <string>

namespace hux::prof::testing {

// Runs `go tool pprof ARGS FILE` on `profile` (the gzip-compressed bytes) and returns its
// output (standard output and error); nullopt when go is not installed.
std::optional<std::string> Pprof(const std::string& args, const std::string& profile);

bool HaveGo();

// What is missing without go, and what to install.
inline constexpr const char* kNoGo = "go is not installed: no pprof reader";
inline constexpr const char* kGoPackage = "golang-go";

}  // namespace hux::prof::testing
