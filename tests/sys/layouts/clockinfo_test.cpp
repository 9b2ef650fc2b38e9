#include "sys/layouts/clockinfo.h"

#include <gtest/gtest.h>

#include <vector>

#include "sys/fixture/builders.h"
#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {
namespace {

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

TEST(ClockinfoTest, RoundTripAndDroppedZero) {
  const Clockinfo c{1000, 1000, 0, 127, 8128};
  std::vector<std::byte> v = EncodeClockinfo(c);
  ASSERT_EQ(v.size(), kClockinfoSize);
  EXPECT_EQ(DecodeClockinfo(span(v)), c);
  EXPECT_EQ(DecodeClockinfo(span(fixture::DropTrailingZero(v))), c);
  EXPECT_FALSE(DecodeClockinfo(span(v).first(12)).has_value());
}

}  // namespace
}  // namespace hux::sys::layouts
