#include "telemetry/deriver.h"

#include <gtest/gtest.h>

namespace hux::telemetry {
namespace {

TEST(DeriverTest, RateOfAGrowingTotal) {
  struct Step {
    double v;
    ts::Ts t;
    double rate;
  };
  const Step steps[] = {
      {100, 10, 0},   // first reading
      {160, 12, 30},  // 60 over 2 s
      {50, 13, 0},    // went backwards (counter reset)
      {80, 14, 30},   // measured from the reset value
      {90, 14, 0},    // time did not advance
      {90, 15, 0},    // no growth
      {100, 13, 0},   // time went backwards
  };
  Deriver d;
  for (const auto& s : steps) {
    SCOPED_TRACE(s.t);
    EXPECT_EQ(d.Next(s.v, s.t), s.rate);
    EXPECT_EQ(d.Private().PrevVal, s.v);
    EXPECT_EQ(d.Private().PrevTs, s.t);
  }
}

}  // namespace
}  // namespace hux::telemetry
