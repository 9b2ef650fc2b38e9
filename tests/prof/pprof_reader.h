#pragma once

#include <optional>
#include <string>

#include "peers.h"
#include "runtime/result.h"

namespace hux::prof::testing {

// Runs `go tool pprof ARGS FILE` on `profile` (the gzip-compressed bytes) and returns its
// output (standard output and error); nullopt when go is not installed.
std::optional<std::string> Pprof(const std::string& args, const std::string& profile);

bool HaveGo();

// What is missing without go, and what to install.
inline constexpr const char* kNoGo = "go is not installed: no pprof reader";
inline constexpr const char* kGoPackage = "golang-go";

// `go tool pprof ARGS` on a profile the profiler wrote; "" and a failed expectation when it
// wrote none.
std::string ReadProfile(const runtime::Result<std::string>& written, const std::string& args);

// Skips the test where go is missing (it cannot read the profile back).
#define SKIP_WITHOUT_GO()                                                            \
  if (!::hux::prof::testing::HaveGo()) {                                             \
    HUX_MISSING_PEER(::hux::prof::testing::kGoPackage, ::hux::prof::testing::kNoGo); \
  }

}  // namespace hux::prof::testing
