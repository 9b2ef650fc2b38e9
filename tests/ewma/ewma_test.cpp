#include "ewma/ewma.h"

#include <cmath>
#include <limits>
#include <vector>

#include <gtest/gtest.h>

namespace hux::ewma {
namespace {

TEST(SimpleEWMATest, ZeroValueTakesNextSampleUnsmoothed) {
  SimpleEWMA a;
  EXPECT_EQ(a.Value(), 0);
  a.Add(5);
  EXPECT_EQ(a.Value(), 5);

  SimpleEWMA b;
  b.Add(0);
  b.Add(7);
  EXPECT_EQ(b.Value(), 7);

  // Smoothing decays by 2/31 per sample.
  a.Add(0);
  EXPECT_EQ(a.Value(), 0.935483870967742 * 5);
  a.Add(36);
  EXPECT_EQ(a.Value(), 0.06451612903225806 * 36 + 0.935483870967742 * (0.935483870967742 * 5));

  // Set then Add smooths from the set value.
  a.Set(10);
  a.Add(10);
  EXPECT_DOUBLE_EQ(a.Value(), 10);
}

TEST(VariableEWMATest, WarmsUpOverTenSamples) {
  VariableEWMA a(2.0 / (9 + 1));  // age 9: decay 0.2
  for (int i = 0; i < 10; ++i) {
    a.Add(1);
    EXPECT_EQ(a.Value(), 0) << "sample " << i;
  }
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), 1.2);
  a.Add(2);
  EXPECT_DOUBLE_EQ(a.Value(), 0.8 * 1.2 + 0.2 * 2);
  // Many more samples never wrap the warm-up counter.
  for (int i = 0; i < 1000; ++i) {
    a.Add(3);
  }
  EXPECT_NEAR(a.Value(), 3, 1e-9);
}

TEST(VariableEWMATest, SetEndsWarmUp) {
  VariableEWMA a(0.5);
  a.Add(100);
  a.Set(4);
  EXPECT_EQ(a.Value(), 4);
  a.Add(8);
  EXPECT_EQ(a.Value(), 6);
}

TEST(VariableEWMATest, NaNPoisonsButDoesNotCrash) {
  VariableEWMA a(0.5);
  a.Set(1);
  a.Add(std::numeric_limits<double>::quiet_NaN());
  EXPECT_TRUE(std::isnan(a.Value()));
}

TEST(NewMovingAverageTest, ChoosesByAge) {
  struct Case {
    const char* name;
    std::vector<double> ages;
    bool simple;
    double decay;
  };
  const Case cases[] = {
      {"no age", {}, true, 0},
      {"age 30", {30}, true, 0},
      {"age 30 then more", {30, 5}, true, 0},
      {"age 9", {9}, false, 0.2},
      {"age 60", {60}, false, 2.0 / 61},
      {"age 5 then 30", {5, 30}, false, 2.0 / 6},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto avg = NewMovingAverage(c.ages);
    ASSERT_NE(avg, nullptr);
    if (c.simple) {
      EXPECT_NE(dynamic_cast<SimpleEWMA*>(avg.get()), nullptr);
    } else {
      auto* v = dynamic_cast<VariableEWMA*>(avg.get());
      ASSERT_NE(v, nullptr);
      EXPECT_EQ(v->Decay(), c.decay);
    }
  }
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage().get()), nullptr);
  EXPECT_NE(dynamic_cast<SimpleEWMA*>(NewMovingAverage(30.0).get()), nullptr);
  EXPECT_NE(dynamic_cast<VariableEWMA*>(NewMovingAverage(120.0).get()), nullptr);
}

}  // namespace
}  // namespace hux::ewma
