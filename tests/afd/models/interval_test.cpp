#include "afd/models/interval.h"

#include <gtest/gtest.h>

#include <limits>

namespace hux::afd::models {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

TEST(IntervalTest, BoundsAndText) {
  Interval i(1.5, 3);
  EXPECT_TRUE(i.Contains(1.5));
  EXPECT_TRUE(i.Contains(3));
  EXPECT_FALSE(i.Contains(3.0000001));
  EXPECT_TRUE(i.Above(3.5));
  EXPECT_TRUE(i.Below(1));
  EXPECT_FALSE(i.Above(kNaN));
  EXPECT_FALSE(i.Below(kNaN));
  EXPECT_FALSE(i.Contains(kNaN));
  EXPECT_EQ(i.String(), "(1.500000, 3.000000)");

  Interval undefined(kNaN, kNaN);
  EXPECT_FALSE(undefined.Contains(0));
  EXPECT_FALSE(undefined.Above(0));
  EXPECT_FALSE(undefined.Below(0));
  EXPECT_EQ(undefined.String(), "(NaN, NaN)");
  EXPECT_EQ(Interval(-kInf, kInf).String(), "(-Inf, +Inf)");
}

}  // namespace
}  // namespace hux::afd::models
