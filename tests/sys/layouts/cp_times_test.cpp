#include "sys/layouts/cp_times.h"

#include <gtest/gtest.h>

#include <vector>

#include "sys/fixture/builders.h"
#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {
namespace {

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

TEST(CpTimesTest, SumsCompleteRecordsOnly) {
  const std::vector<std::byte> v = fixture::CpTimes({{10, 0, 5, 1, 84}, {20, 1, 4, 0, 75}});
  ASSERT_EQ(v.size(), 80u);
  EXPECT_EQ(CpTimesCount(span(v)), 2u);
  EXPECT_EQ(SumCpTimes(span(v)), (CpTime{30, 1, 9, 1, 159}));
  EXPECT_EQ(CpTimeAt(span(v), 1), (CpTime{20, 1, 4, 0, 75}));
  // The second record cut short adds nothing; an empty value sums to zeros.
  EXPECT_EQ(SumCpTimes(span(v).first(79)), (CpTime{10, 0, 5, 1, 84}));
  EXPECT_EQ(SumCpTimes(Bytes()), CpTime{});
}

TEST(CpTimesTest, LittleEndianLongsInStateOrder) {
  const std::vector<std::byte> v = fixture::CpTimes({{0x0102, 2, 3, 4, 0x1122334455667788}});
  EXPECT_EQ(v[0], std::byte{0x02});
  EXPECT_EQ(v[1], std::byte{0x01});
  EXPECT_EQ(v[8], std::byte{2});      // nice
  EXPECT_EQ(v[16], std::byte{3});     // sys
  EXPECT_EQ(v[24], std::byte{4});     // intr
  EXPECT_EQ(v[32], std::byte{0x88});  // idle, low byte first
  EXPECT_EQ(v[39], std::byte{0x11});
}

}  // namespace
}  // namespace hux::sys::layouts
