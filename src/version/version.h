#pragma once

// The version of this source tree, which every program built from it prints: the agent and
// the tools beside it. The port's DISTVERSION and the project's version in CMakeLists.txt are
// the same text (a packaging test holds the three together).

#include <string_view>

namespace hux::version {

inline constexpr std::string_view kVersion = "1.8.447";

}  // namespace hux::version
