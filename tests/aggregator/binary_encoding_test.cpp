// The binary encoding: byte for byte, sizes and limits.

#include "aggregator/binary_encoding.h"

#include <gtest/gtest.h>

#include "observations.h"

namespace hux::aggregator {
namespace {

using telemetry::Observation;
using testing::obs;

TEST(BinaryEncodingTest, ByteForByte) {
  std::vector<Observation> list = {obs(0x0102030405060708ULL, "a.b", 1.5, 'g', 0x65538000),
                                   obs(0x0102030405060708ULL, "xy", -2, 'c', 0x65538000)};
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  ASSERT_EQ(r.n, 2u);
  const std::vector<std::uint8_t> want = {0x00, 0x29, 0x00, 0x02,  // length 41, 2 records
                                          0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
                                          0x65, 0x53, 0x80, 0x00,  // time stamp
                                          0x3f, 0xf8, 0,    0,    0,    0,    0,    0,    'g',
                                          3,    'a',  '.',  'b',  0xc0, 0x00, 0,    0,    0,
                                          0,    0,    0,    'c',  2,    'x',  'y'};
  EXPECT_EQ(std::vector<std::uint8_t>(buf.begin(), buf.begin() + static_cast<long>(r.length)),
            want);
}

TEST(BinaryEncodingTest, SizesAndLimits) {
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  // Three 20-byte names: 16 + 3 * 30 = 106 bytes.
  std::vector<Observation> three(3, obs(1, std::string(20, 'n'), 1, 'g'));
  BinbufResult r = EncodeObservationsBinbuf(three, buf);
  EXPECT_EQ(r.n, 3u);
  EXPECT_EQ(r.length, 106u);
  EXPECT_EQ(buf[0], 0x00);
  EXPECT_EQ(buf[1], 0x6a);
  EXPECT_EQ(buf[2], 0x00);
  EXPECT_EQ(buf[3], 0x03);

  // 100 observations with 40-byte names: 9 per datagram (466 bytes), the caller repeats.
  std::vector<Observation> many(100, obs(1, std::string(40, 'm'), 1, 'g'));
  std::span<const Observation> rest(many);
  std::vector<size_t> counts;
  while (!rest.empty()) {
    r = EncodeObservationsBinbuf(rest, buf);
    ASSERT_GT(r.n, 0u);
    EXPECT_LE(r.length, kMaxDatagramSize);
    counts.push_back(r.n);
    rest = rest.subspan(r.n);
  }
  EXPECT_EQ(counts.front(), 9u);
  EXPECT_EQ(counts.size(), 12u);  // 11 x 9 + 1
  EXPECT_EQ(counts.back(), 1u);

  // Two 236-byte names fill the datagram to its last byte: 16 + 2 * (10 + 236) = 508.
  std::vector<Observation> full = {obs(1, std::string(236, 'a'), 1, 'g'),
                                   obs(1, std::string(236, 'b'), 2, 'g'), obs(1, "c", 3, 'g')};
  r = EncodeObservationsBinbuf(full, buf);
  EXPECT_EQ(r.n, 2u);
  EXPECT_EQ(r.length, kMaxDatagramSize);

  // Names that cannot be written: n = 0 and the buffer untouched.
  struct Case {
    size_t nameLen;
    size_t n;  // of the long name and a short one after it
  };
  for (const Case& c : {Case{255, 2}, Case{256, 0}, Case{482, 0}, Case{483, 0}}) {
    SCOPED_TRACE(c.nameLen);
    buf.fill(0xee);
    std::vector<Observation> one = {obs(1, std::string(c.nameLen, 'x'), 1, 'g'),
                                    obs(1, "short", 1, 'g')};
    r = EncodeObservationsBinbuf(one, buf);
    EXPECT_EQ(r.n, c.n);
    if (c.n == 0) {
      EXPECT_EQ(r.length, 0u);
      EXPECT_EQ(buf[0], 0xee);
    } else {
      EXPECT_EQ(r.length, 16 + 10 + c.nameLen + 10 + 5);
    }
  }
  // A long name after good ones ends the datagram before it.
  std::vector<Observation> mixed = {obs(1, "ok", 1, 'g'), obs(1, std::string(300, 'x'), 1, 'g')};
  r = EncodeObservationsBinbuf(mixed, buf);
  EXPECT_EQ(r.n, 1u);
  EXPECT_EQ(r.length, 28u);
}

}  // namespace
}  // namespace hux::aggregator
