#include "afd/models/moving_stats.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>
#include <memory>

#include "ewma/ewma.h"

namespace hux::afd::models {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(MovingStatsTest, OverSimpleAverages) {
  auto s =
      NewMovingStats([](std::span<const double> ages) { return ewma::NewMovingAverage(ages); });
  s->Add(4);
  EXPECT_EQ(s->Value(), 4);
  EXPECT_EQ(s->Variance(), 0);
  EXPECT_EQ(s->Zscore(100), 0);
  EXPECT_EQ(s->Dispersion(), 0);
  EXPECT_EQ(s->MinLikely(3), 4);

  s->Add(8);
  const double mean = 0.06451612903225806 * 8 + 0.935483870967742 * 4;
  const double square = 0.06451612903225806 * 64 + 0.935483870967742 * 16;
  EXPECT_EQ(s->Value(), mean);
  EXPECT_EQ(s->Variance(), square - mean * mean);
  EXPECT_DOUBLE_EQ(s->Stddev(), std::sqrt(square - mean * mean));
  EXPECT_DOUBLE_EQ(s->Zscore(10), (10 - mean) / std::sqrt(square - mean * mean));
  EXPECT_DOUBLE_EQ(s->Dispersion(), (square - mean * mean) / mean);
  EXPECT_DOUBLE_EQ(s->MaxLikely(2), mean + 2 * s->Stddev());
  EXPECT_DOUBLE_EQ(s->MinLikely(2), mean - 2 * s->Stddev());
}

TEST(MovingStatsTest, MakerCalledTwiceWithoutAge) {
  int calls = 0;
  auto s = NewMovingStats([&](std::span<const double> ages) {
    EXPECT_TRUE(ages.empty());
    ++calls;
    return std::make_unique<ewma::VariableEWMA>(0.2);
  });
  EXPECT_EQ(calls, 2);
  s->Add(1);
  EXPECT_EQ(s->Value(), 0);  // still warming up
}

TEST(MovingStatsTest, ZeroMeanAndNegativeVarianceDoNotCrash) {
  auto s =
      NewMovingStats([](std::span<const double>) { return std::make_unique<ewma::SimpleEWMA>(); });
  s->Add(0);
  EXPECT_EQ(s->Dispersion(), 0);
  EXPECT_EQ(s->Zscore(1), 0);
  s->Add(kNaN);
  EXPECT_TRUE(std::isnan(s->Zscore(1)));
}

}  // namespace
}  // namespace hux::afd::models
