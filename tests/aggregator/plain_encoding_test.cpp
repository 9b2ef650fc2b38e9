// The plain text encoding: one line per observation.

#include "aggregator/plain_encoding.h"

#include <gtest/gtest.h>

#include <cmath>

#include "observations.h"
#include "runtime/failure.h"

namespace hux::aggregator {
namespace {

using telemetry::Observation;
using testing::obs;

std::string plainLine(const Observation& o) {
  std::string buf;
  EncodeObservation(o, buf);
  return buf;
}

TEST(PlainEncodingTest, Lines) {
  struct Case {
    Observation o;
    const char* want;
  };
  const Case cases[] = {
      {obs(0, "a.b", 1, 'g'), "a.b 1 g"},
      {obs(7, "a.b", 1, 'g'), "7 a.b 1 g"},
      {obs(42, "a.b", 123.5, 'g'), "42 a.b 123.5 g"},
      {obs(42, "x.y", 2500000, 't'), "42 x.y 2500us t"},
      {obs(0, "x", 1, 't'), "x 0.001us t"},
      {obs(0, "x", 1500, 't'), "x 1.5us t"},
      {obs(0, "g", 0.000001, 'g'), "g 0.000001 g"},
      {obs(0, "g", -2, 'g'), "g -2 g"},
      {obs(0, "g", 0.1, 'd'), "g 0.1 d"},
      {obs(0, "g", 3, 'c'), "g 3 c"},
      {obs(0, "g", 1e21, 'g'), "g 1000000000000000000000 g"},
      {obs(0, "g", 123456789.125, 'g'), "g 123456789.125 g"},
      {obs(0, "g", std::nan(""), 'g'), "g NaN g"},
      {obs(0, "g", HUGE_VAL, 'g'), "g +Inf g"},
      {obs(0, "g", -HUGE_VAL, 'g'), "g -Inf g"},
      {obs(18446744073709551615ULL, "h", 0, 'g'), "18446744073709551615 h 0 g"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.want);
    EXPECT_EQ(plainLine(c.o), c.want);
  }
  // The widest numbers still fit the encoder's scratch buffer.
  EXPECT_EQ(plainLine(obs(0, "m", 1.7976931348623157e308, 'g')).size(), 2 + 309 + 2);
  EXPECT_EQ(plainLine(obs(0, "m", -4.9406564584124654e-324, 'g')).substr(0, 6), "m -0.0");
}

TEST(PlainEncodingTest, UnknownTypeFails) {
  try {
    plainLine(obs(0, "x", 1, 'x'));
    ADD_FAILURE() << "no failure";
  } catch (const runtime::Panic& p) {
    EXPECT_STREQ(p.what(), "unimplemented typex");
  }
}

}  // namespace
}  // namespace hux::aggregator
