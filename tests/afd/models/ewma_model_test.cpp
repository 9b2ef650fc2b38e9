#include "afd/models/ewma_model.h"

#include <gtest/gtest.h>

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <vector>

#include "afd/models/interval.h"

namespace hux::afd::models {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();
constexpr double kDecay = 0.03686635944700463;

std::uint64_t bits(double v) { return std::bit_cast<std::uint64_t>(v); }

TEST(EwmaModelTest, FirstTwoObservations) {
  EwmaModel m(0.5, 0.25, kDecay, 2);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_EQ(m.Coverage(), 0);

  m.Update(10);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Lower()));
  EXPECT_TRUE(std::isnan(m.PredictionInterval().Upper()));
  EXPECT_TRUE(std::isnan(m.SquareError()));

  // The second observation equals the first and still is no hit.
  m.Update(10);
  EXPECT_EQ(m.Coverage(), 0);
  EXPECT_EQ(m.ErrorBelow(), 0);
  EXPECT_EQ(m.ErrorAbove(), 0);
  EXPECT_EQ(m.Mean(), 10);
  EXPECT_EQ(m.Trend(), 0);
  EXPECT_EQ(m.PredictionInterval().Lower(), 10);
  EXPECT_EQ(m.PredictionInterval().Upper(), 10);

  // The third is a hit.
  m.Update(10);
  EXPECT_EQ(m.Coverage(), 0.5);
}

TEST(EwmaModelTest, SecondObservationSeedsBandsAndTrend) {
  EwmaModel m(0.5, 0.25, kDecay, 2);
  m.Update(10);
  m.Update(14);
  EXPECT_EQ(m.ErrorBelow(), 16);
  EXPECT_EQ(m.ErrorAbove(), 16);
  EXPECT_EQ(m.Mean(), 12);
  EXPECT_EQ(m.Trend(), 0.25 * (14 - 12));
  // F = 12.5; ceil(sqrt(16)) * 2 = 8.
  EXPECT_EQ(m.PredictionInterval().Lower(), 4);
  EXPECT_EQ(m.PredictionInterval().Upper(), 21);
  EXPECT_EQ(m.SquareError(), 32);
}

TEST(EwmaModelTest, IntervalRoundsRootsUpAndBoundsOutward) {
  EwmaModel m(0.5, 0, kDecay, 1.5);
  m.Update(10);
  m.Update(11.3);  // errors 1.69: root 1.3 rounds to 2, width 3 each side of F = 10.65
  EXPECT_EQ(m.PredictionInterval().Lower(), 7);
  EXPECT_EQ(m.PredictionInterval().Upper(), 14);
}

TEST(EwmaModelTest, OnlyOneErrorBandMovesAndEqualGoesBelow) {
  EwmaModel m(0.5, 0, kDecay, 2);
  m.Update(10);
  m.Update(12);  // level 11, trend exactly 0, errors 4
  ASSERT_EQ(m.Trend(), 0);
  ASSERT_EQ(m.Mean(), 11);

  m.Update(11);  // exactly the forecast: the lower band decays, the upper stays
  EXPECT_EQ(m.ErrorBelow(), (1 - kDecay) * 4);
  EXPECT_EQ(m.ErrorAbove(), 4);

  m.Update(15);  // above: only the upper band moves
  EXPECT_EQ(m.ErrorBelow(), (1 - kDecay) * 4);
  EXPECT_EQ(m.ErrorAbove(), ((1 - kDecay) * 4) + (kDecay * 16));
  EXPECT_EQ(m.Trend(), 0);
}

// Reference values computed independently in IEEE double arithmetic, operation by operation.
TEST(EwmaModelTest, BitExactTraces) {
  struct Case {
    const char* name;
    double alpha, beta, mult;
    std::vector<double> xs;
    std::uint64_t level, trend, below, above, coverage;
    double lower, upper;
  };
  std::vector<double> jitter;
  for (int i = 0; i < 200; ++i) {
    jitter.push_back(50 + (i * 37 % 11) - 5);
  }
  const Case cases[] = {
      {"with trend and a NaN restart",
       0.01,
       0.00089,
       3.0,
       {100, 103, 98, 97, 110, 250, 101, 99, kNaN, 105, 104, 3, 100.5},
       0x4059fbb269f3bd4e,
       0xbf5dd038a8f94016,
       0x40772b5944a0bc8a,
       0x3ff0000000000000,
       0x3fa84f196de218e0,
       43,
       107},
      {"flat trend, 200 jittered points", 0.0244140625, 0.0, 5.126953125, jitter,
       0x4048f4ca2e345272, 0x0000000000000000, 0x4024bede6560bc0b, 0x402595f237f09789,
       0x3fefc2a0f3a46774, 29, 71},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    EwmaModel m(c.alpha, c.beta, kDecay, c.mult);
    for (double x : c.xs) {
      m.Update(x);
    }
    EXPECT_EQ(bits(m.Mean()), c.level);
    EXPECT_EQ(bits(m.Trend()), c.trend);
    EXPECT_EQ(bits(m.ErrorBelow()), c.below);
    EXPECT_EQ(bits(m.ErrorAbove()), c.above);
    EXPECT_EQ(bits(m.Coverage()), c.coverage);
    EXPECT_EQ(m.PredictionInterval().Lower(), c.lower);
    EXPECT_EQ(m.PredictionInterval().Upper(), c.upper);
  }
}

TEST(EwmaModelTest, NaNWhileRunningStartsOverAndKeepsCoverage) {
  EwmaModel m(0.1, 0.01, kDecay, 3);
  for (int i = 0; i < 20; ++i) {
    m.Update(7);
  }
  const double coverage = m.Coverage();
  const double above = m.ErrorAbove();
  ASSERT_GT(coverage, 0);

  m.Update(kNaN);
  EXPECT_TRUE(std::isnan(m.Mean()));
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_TRUE(std::isnan(m.ErrorBelow()));
  EXPECT_EQ(m.ErrorAbove(), above);
  EXPECT_EQ(m.Coverage(), 0.9 * coverage);  // a miss

  m.Update(20);  // primes the level again; nothing else changes
  EXPECT_EQ(m.Mean(), 20);
  EXPECT_TRUE(std::isnan(m.Trend()));
  EXPECT_EQ(m.Coverage(), 0.9 * coverage);

  m.Update(22);  // resets the trend and both bands
  EXPECT_EQ(m.ErrorBelow(), 4);
  EXPECT_EQ(m.ErrorAbove(), 4);
  EXPECT_FALSE(std::isnan(m.Trend()));
  EXPECT_EQ(m.Coverage(), 0.9 * (0.9 * coverage));
}

TEST(EwmaModelTest, InfiniteObservationRestartsLikeNaN) {
  for (double bad : {kInf, -kInf}) {
    SCOPED_TRACE(bad);
    EwmaModel m(0.01, 0, kDecay, 3);
    for (int i = 0; i < 40; ++i) {
      m.Update(5);
    }
    m.Update(bad);
    m.Update(5);
    m.Update(5);
    m.Update(5);
    EXPECT_EQ(m.Mean(), 5);
    EXPECT_EQ(m.Trend(), 0);
    EXPECT_EQ(m.PredictionInterval().Lower(), 5);
    EXPECT_EQ(m.PredictionInterval().Upper(), 5);
  }
}

// Coverage of an all-hit series grows as 1 - (1 - alpha)^(n - 2).
TEST(EwmaModelTest, CoverageGrowthMatchesAlpha) {
  struct Case {
    double alpha, threshold;
    int low, high;  // first observation that passes the threshold lies in (low, high]
  };
  for (const Case& c : {Case{0.0002, 0.85, 9400, 9600}, Case{0.01, 0.8, 150, 170}}) {
    SCOPED_TRACE(c.alpha);
    EwmaModel m(c.alpha, 0, kDecay, 3);
    int passed = 0;
    for (int n = 1; n <= 20000 && passed == 0; ++n) {
      m.Update(42);
      if (m.Coverage() > c.threshold) {
        passed = n;
      }
    }
    EXPECT_GT(passed, c.low);
    EXPECT_LE(passed, c.high);
  }
}

TEST(EwmaModelTest, StringForm) {
  EwmaModel m(0.01, 0.00089, kDecay, 3);
  EXPECT_EQ(m.String(), "(a=0.0100, b=0.0009, m=3.0000){l=NaN t=NaN e=(NaN, NaN) c=0.0000}");
  m.Update(10);
  m.Update(12);
  EXPECT_EQ(m.String(),
            "(a=0.0100, b=0.0009, m=3.0000){l=10.0200 t=0.0018 e=(4.0000, 4.0000) c=0.0000}");
}

}  // namespace
}  // namespace hux::afd::models
