#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/fixture/builders.h"
#include "sys/layouts/bytes.h"
#include "sys/layouts/clockinfo.h"
#include "sys/layouts/cp_times.h"
#include "sys/layouts/devstat.h"
#include "sys/layouts/loadavg.h"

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
  EXPECT_EQ(v[8], std::byte{2});    // nice
  EXPECT_EQ(v[16], std::byte{3});   // sys
  EXPECT_EQ(v[24], std::byte{4});   // intr
  EXPECT_EQ(v[32], std::byte{0x88});  // idle, low byte first
  EXPECT_EQ(v[39], std::byte{0x11});
}

TEST(LoadavgTest, DecodesOnlyTheFullRecord) {
  const std::vector<std::byte> v = fixture::Loadavg(2048, 1024, 512);
  ASSERT_EQ(v.size(), kLoadavgSize);
  const auto l = DecodeLoadavg(span(v));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Ldavg[0], 2048u);
  EXPECT_EQ(l->Ldavg[2], 512u);
  EXPECT_EQ(l->Fscale, 2048);
  EXPECT_EQ(LoadLE<std::int64_t>(span(v), 16), 2048);  // fscale after 4 bytes of padding
  EXPECT_FALSE(DecodeLoadavg(span(v).first(23)).has_value());
  EXPECT_FALSE(DecodeLoadavg(Bytes()).has_value());
}

TEST(ClockinfoTest, RoundTripAndDroppedZero) {
  const Clockinfo c{1000, 1000, 0, 127, 8128};
  std::vector<std::byte> v = EncodeClockinfo(c);
  ASSERT_EQ(v.size(), kClockinfoSize);
  EXPECT_EQ(DecodeClockinfo(span(v)), c);
  EXPECT_EQ(DecodeClockinfo(span(fixture::DropTrailingZero(v))), c);
  EXPECT_FALSE(DecodeClockinfo(span(v).first(12)).has_value());
}

TEST(BintimeTest, Microseconds) {
  EXPECT_DOUBLE_EQ(BintimeToMicros({2, std::uint64_t{1} << 63}), 2500000.0);
  EXPECT_DOUBLE_EQ(BintimeToMicros({0, 0}), 0.0);
  EXPECT_NEAR(BintimeToMicros(BintimeFromMillis(1500)), 1500000.0, 1e-6);
  EXPECT_NEAR(BintimeToMicros(BintimeFromMillis(999)), 999000.0, 1e-6);
  EXPECT_EQ(BintimeFromMillis(3000), (Bintime{3, 0}));
}

TEST(DevstatTest, FieldsAtTheKernelsOffsets) {
  fixture::Disk d("ada", 7);
  d.Counts(11, 10).Bytes(1, 2, 3, 4).Operations(5, 6, 7, 8).BusyTime({9, 10});
  std::vector<std::byte> rec;
  AppendDevstat(d.Record(), rec);
  ASSERT_EQ(rec.size(), kDevstatSize);
  const Bytes b = span(rec);
  EXPECT_EQ(LoadLE<std::uint32_t>(b, 8), 11u);
  EXPECT_EQ(LoadLE<std::uint32_t>(b, 12), 10u);
  EXPECT_EQ(std::memcmp(rec.data() + 44, "ada\0", 4), 0);
  EXPECT_EQ(LoadLE<std::int32_t>(b, 60), 7);
  EXPECT_EQ(LoadLE<std::uint64_t>(b, 64), 1u);
  EXPECT_EQ(LoadLE<std::uint64_t>(b, 72), 2u);
  EXPECT_EQ(LoadLE<std::uint64_t>(b, 96 + 24), 8u);
  EXPECT_EQ(LoadLE<std::uint64_t>(b, 192), 9u);
  EXPECT_EQ(LoadLE<std::uint64_t>(b, 200), 10u);
  EXPECT_EQ(LoadLE<std::uint32_t>(b, 224), 512u);
  EXPECT_EQ(DecodeDevstat(b), d.Record());
}

TEST(DevstatTest, NameIsCutToKeepItsTerminator) {
  DevstatRecord r;
  r.SetName("averyveryverylongname");
  EXPECT_EQ(r.Name(), "averyveryverylo");
  r.SetName("da");
  EXPECT_EQ(r.Name(), "da");
}

TEST(DevstatTableTest, RecordCounts) {
  const std::vector<std::byte> two =
      fixture::DevstatAll({fixture::Disk("ada", 0).BytesRead(100), fixture::Disk("da", 3)}, 42);
  struct Case {
    const char* name;
    std::size_t length;
    std::size_t records;
  };
  const Case cases[] = {
      {"empty", 0, 0},
      {"generation only", 8, 0},
      {"generation short", 5, 0},
      {"two records", 8 + 2 * 288, 2},
      {"last byte dropped", 8 + 2 * 288 - 1, 2},
      {"short second record", 8 + 288 + 100, 1},
      {"one byte of a record", 8 + 288 + 1, 1},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    const DevstatTable t(span(two).first(c.length));
    EXPECT_EQ(t.Count(), c.records);
    for (std::size_t i = 0; i < t.Count(); ++i) {
      (void)t.At(i);
    }
  }
  const DevstatTable t(span(two).first(8 + 2 * 288 - 1));
  EXPECT_EQ(t.Generation(), 42u);
  EXPECT_EQ(t.At(0).Bytes[kDevstatRead], 100u);
  EXPECT_EQ(t.At(1).Name(), "da");
  EXPECT_EQ(t.At(1).UnitNumber, 3);
}

}  // namespace
}  // namespace hux::sys::layouts
