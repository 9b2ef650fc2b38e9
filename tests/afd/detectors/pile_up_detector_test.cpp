#include "afd/detectors/pile_up_detector.h"

#include <gtest/gtest.h>

#include <limits>

namespace hux::afd {
namespace {

constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();

TEST(PileUpDetectorTest, SixtyConsecutiveObservationsAtOrAbove100) {
  pileup::Detector d;
  for (int i = 0; i < 59; ++i) {
    EXPECT_FALSE(d.Update(0, 100).has_value()) << i;
  }
  auto f = d.Update(0, 100);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Detector, "pile-up");
  EXPECT_EQ(f->Severity, 10.0);
  EXPECT_EQ(f->Duration, 0);
  EXPECT_EQ(f->Diagnostics, "pile-up {c: 100.000000}");
  f = d.Update(0, 250);
  ASSERT_TRUE(f.has_value());
  EXPECT_EQ(f->Severity, 25.0);

  for (double reset : {99.9, kNaN}) {
    SCOPED_TRACE(reset);
    EXPECT_FALSE(d.Update(0, reset).has_value());
    EXPECT_EQ(d.TimeOverThreshold(), 0);
    for (int i = 0; i < 59; ++i) {
      EXPECT_FALSE(d.Update(0, 150).has_value());
    }
    EXPECT_TRUE(d.Update(0, 150).has_value());
  }
}

}  // namespace
}  // namespace hux::afd
