#include <gtest/gtest.h>

#include <cmath>
#include <cstdio>

#include "aggregator/binary_encoding.h"
#include "aggregator/decoder.h"
#include "aggregator/plain_encoding.h"
#include "golden.h"
#include "runtime/failure.h"

namespace hux::aggregator {
namespace {

using telemetry::Observation;

Observation obs(std::uint64_t host, std::string name, double value, std::uint8_t type,
                ts::Ts stamp = 1700000000) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = value;
  o.Type = type;
  o.Timestamp = stamp;
  return o;
}

std::string plainLine(const Observation& o) {
  std::string buf;
  EncodeObservation(o, buf);
  return buf;
}

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

std::string hexDump(std::span<const std::uint8_t> d) {
  std::string out;
  char tmp[4];
  for (size_t i = 0; i < d.size(); ++i) {
    std::snprintf(tmp, sizeof(tmp), "%02x", d[i]);
    out += tmp;
    out += (i % 16 == 15 || i + 1 == d.size()) ? "\n" : " ";
  }
  return out;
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

TEST(BinaryEncodingTest, ByteForByte) {
  std::vector<Observation> list = {obs(0x0102030405060708ULL, "a.b", 1.5, 'g', 0x65538000),
                                   obs(0x0102030405060708ULL, "xy", -2, 'c', 0x65538000)};
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  ASSERT_EQ(r.n, 2u);
  const std::vector<std::uint8_t> want = {
      0x00, 0x29, 0x00, 0x02,                          // length 41, 2 records
      0x01, 0x02, 0x03, 0x04, 0x05, 0x06, 0x07, 0x08,  // host
      0x65, 0x53, 0x80, 0x00,                          // time stamp
      0x3f, 0xf8, 0, 0, 0, 0, 0, 0, 'g', 3, 'a', '.', 'b',
      0xc0, 0x00, 0, 0, 0, 0, 0, 0, 'c', 2, 'x', 'y'};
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

TEST(DecoderTest, RoundTripsBothEncodings) {
  std::vector<Observation> list = {obs(42, "os.cpu.user", 12.5, 'g'),
                                   obs(42, "os.disk.ada0.bytes_read", 1e15, 'd'),
                                   obs(42, "agents.hux_os_metrics.metrics_sent.count", 2, 'c'),
                                   obs(42, "x.dur", 2500000, 't')};
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  auto bin = DecodeDatagram(std::span<const std::uint8_t>(buf.data(), r.length));
  ASSERT_TRUE(bin.Ok()) << bin.Err().Message();
  EXPECT_EQ(bin->encoding, Encoding::kBinary);

  std::string plain;
  for (const auto& o : list) {
    EncodeObservation(o, plain);
    plain.push_back('\n');
  }
  plain.pop_back();  // a datagram cut at the limit ends without a newline
  auto txt = DecodeDatagram(bytes(plain));
  ASSERT_TRUE(txt.Ok()) << txt.Err().Message();
  EXPECT_EQ(txt->encoding, Encoding::kPlain);

  ASSERT_EQ(bin->observations.size(), list.size());
  ASSERT_EQ(txt->observations.size(), list.size());
  for (size_t i = 0; i < list.size(); ++i) {
    SCOPED_TRACE(list[i].Name);
    for (const auto* got : {&bin->observations[i], &txt->observations[i]}) {
      EXPECT_EQ(got->Host, 42u);
      EXPECT_EQ(got->Name, list[i].Name);
      EXPECT_EQ(got->Value, list[i].Value);
      EXPECT_EQ(got->Type, list[i].Type);
    }
    EXPECT_EQ(bin->observations[i].Timestamp, 1700000000u);
    EXPECT_EQ(txt->observations[i].Timestamp, 0u);
  }
  EXPECT_EQ(FormatObservationLine(bin->observations[0], Encoding::kBinary, true),
            "42 1700000000 os.cpu.user 12.5 g");
  EXPECT_EQ(FormatObservationLine(txt->observations[3], Encoding::kPlain, true),
            "42 - x.dur 2500000 t");
  EXPECT_EQ(FormatObservationLine(bin->observations[3], Encoding::kBinary, false),
            "42 x.dur 2500000 t");

  // The sender's zero-byte probe.
  auto probe = DecodeDatagram({});
  ASSERT_TRUE(probe.Ok());
  EXPECT_TRUE(probe->observations.empty());
}

TEST(DecoderTest, MalformedDatagramsAreRefused) {
  std::vector<Observation> list = {obs(1, "ab", 1, 'g'), obs(1, "cde", 2, 'c')};
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  std::vector<std::uint8_t> good(buf.begin(), buf.begin() + static_cast<long>(r.length));

  struct Case {
    const char* name;
    std::vector<std::uint8_t> data;
    const char* want;
  };
  auto with = [&](size_t at, std::uint8_t v) {
    auto d = good;
    d[at] = v;
    return d;
  };
  auto truncated = good;
  truncated.resize(truncated.size() - 2);
  truncated[1] = static_cast<std::uint8_t>(truncated.size());
  auto trailing = good;
  trailing.push_back(0);
  trailing[1] = static_cast<std::uint8_t>(trailing.size());
  const Case binary[] = {
      {"short header", {0x00, 0x05, 0x00, 0x00, 0x00}, "short header"},
      {"length mismatch", with(1, 0x30), "length field says 48 bytes"},
      {"count too high", with(3, 3), "record 3 of 3: truncated"},
      {"name past end", truncated, "runs past the end"},
      {"bad type", with(16 + 8, 'x'), "unknown type 0x78"},
      {"trailing bytes", trailing, "1 bytes after the last record"},
  };
  for (const auto& c : binary) {
    SCOPED_TRACE(c.name);
    auto d = DecodeDatagram(c.data);
    ASSERT_FALSE(d.Ok());
    EXPECT_NE(d.Err().Message().find(c.want), std::string::npos) << d.Err().Message();
    EXPECT_EQ(d.Err().Message().rfind("binary datagram: ", 0), 0u);
  }

  struct TextCase {
    const char* text;
    const char* want;
  };
  const TextCase plain[] = {
      {"a.b 1", "line 1: want 3 or 4 fields"},
      {"1 2 a.b 1 g", "more than 4"},
      {"ok 1 g\n\nb 2 g", "line 2: want 3 or 4 fields"},
      {"x7 a.b 1 g", "bad host \"x7\""},
      {"0 a.b 1 g", "bad host \"0\""},
      {"a.b 1 q", "bad type \"q\""},
      {"a.b 1 gg", "bad type"},
      {"a.b 1.5 t", "without \"us\""},
      {"a.b 1e5 g", "bad value \"1e5\""},
      {"a.b 1..2 g", "bad value"},
      {"a.b  1 g", "bad host \"a.b\""},
  };
  for (const auto& c : plain) {
    SCOPED_TRACE(c.text);
    auto d = DecodeDatagram(bytes(c.text));
    ASSERT_FALSE(d.Ok());
    EXPECT_NE(d.Err().Message().find(c.want), std::string::npos) << d.Err().Message();
  }
}

// What both encodings make of one fixed list, kept as reviewed files.
TEST(EncodingGoldenTest, Datagrams) {
  std::vector<Observation> list = {
      obs(12345, "os.cpu.user", 12.5, 'g'),
      obs(12345, "os.cpu.system", 0.25, 'g'),
      obs(12345, "os.disk.ada0.bytes_read", 123456789012, 'd'),
      obs(12345, "os.net.em0.good_octets_recvd", 98765, 'd'),
      obs(12345, "os.mem.free", 0.000001, 'g'),
      obs(12345, "agents.hux_os_metrics.dropped_ticks", 3, 'g'),
      obs(12345, "agents.hux_os_metrics.api.duration", 1500, 't'),
      obs(12345, "agents.hux_os_metrics.metrics_sent.count", 7, 'c'),
  };
  std::array<std::uint8_t, kMaxDatagramSize> buf{};
  BinbufResult r = EncodeObservationsBinbuf(list, buf);
  ASSERT_EQ(r.n, list.size());
  EXPECT_EQ(hux::testing::CompareGolden("aggregator/binary_datagram.hex",
                                        hexDump(std::span(buf.data(), r.length))),
            "");
  std::string plain;
  for (const auto& o : list) {
    EncodeObservation(o, plain);
    plain.push_back('\n');
  }
  EXPECT_EQ(hux::testing::CompareGolden("aggregator/plain_datagram.txt", plain), "");
}

}  // namespace
}  // namespace hux::aggregator
