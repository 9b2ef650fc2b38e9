#pragma once

#include <string>

namespace hux::testing {

// Compares `actual` with tests/fixtures/golden/<name>. With UPDATE_GOLDEN=1 in the
// environment the golden file is rewritten instead. Returns an empty string on a match,
// else a description of the first difference (use with EXPECT_EQ(CompareGolden(..), "")).
std::string CompareGolden(const std::string& name, const std::string& actual);

}  // namespace hux::testing
