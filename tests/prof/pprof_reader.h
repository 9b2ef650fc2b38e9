#pragma once

#include <optional>
#include <string>

namespace hux::prof::testing {

// Runs `go tool pprof ARGS FILE` on `profile` (the gzip-compressed bytes) and returns its
// output (standard output and error); nullopt when go is not installed.
std::optional<std::string> Pprof(const std::string& args, const std::string& profile);

bool HaveGo();

// The reason to skip when go is missing.
inline constexpr const char* kNoGo = "go (Debian's golang-go) is not installed: no pprof reader";

}  // namespace hux::prof::testing
