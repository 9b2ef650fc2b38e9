#include "polytick/movingavg.h"

#include <gtest/gtest.h>

namespace hux::polytick {
namespace {

TEST(MovingAverageTest, PercentOfLast32Outcomes) {
  MovingAverage m;
  EXPECT_EQ(m.percentSuccess(), 0);
  m.addSample(true);
  EXPECT_EQ(m.percentSuccess(), 3);
  for (int i = 0; i < 40; ++i) {
    m.addSample(true);
  }
  EXPECT_EQ(m.samples, 31u);
  EXPECT_EQ(m.percentSuccess(), 100);
  m.addSample(false);
  EXPECT_EQ(m.percentSuccess(), 96);
  for (int i = 0; i < 8; ++i) {
    m.addSample(false);
  }
  EXPECT_EQ(m.percentSuccess(), 71);  // 23 of 32
}

}  // namespace
}  // namespace hux::polytick
