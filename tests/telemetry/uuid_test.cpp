#include "telemetry/uuid.h"

#include <gtest/gtest.h>

#include <set>

namespace hux::telemetry {
namespace {

TEST(UuidTest, RandIsLowerHexOfTheAskedLength) {
  std::set<std::string> seen;
  for (size_t n : {size_t{0}, size_t{4}, size_t{16}, size_t{300}}) {
    SCOPED_TRACE(n);
    std::string id = uuid::Rand(n);
    EXPECT_EQ(id.size(), 2 * n);
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
  }
  EXPECT_EQ(uuid::Rand().size(), 32u);
  for (int i = 0; i < 20; ++i) {
    seen.insert(uuid::Rand());
  }
  EXPECT_EQ(seen.size(), 20u);
}

}  // namespace
}  // namespace hux::telemetry
