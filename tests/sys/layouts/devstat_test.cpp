#include "sys/layouts/devstat.h"

#include <gtest/gtest.h>

#include <cstring>
#include <vector>

#include "sys/fixture/builders.h"
#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {
namespace {

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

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
