// The decoder of both encodings, as the listener and the bridge use it.

#include "aggregator/decoder.h"

#include <gtest/gtest.h>

#include <cmath>

#include "aggregator/binary_encoding.h"
#include "aggregator/plain_encoding.h"
#include "observations.h"

namespace hux::aggregator {
namespace {

using telemetry::Observation;
using testing::obs;

std::span<const std::uint8_t> bytes(const std::string& s) {
  return {reinterpret_cast<const std::uint8_t*>(s.data()), s.size()};
}

TEST(DecoderTest, RoundTripsBothEncodings) {
  std::vector<Observation> list = {
      obs(42, "os.cpu.user", 12.5, 'g'), obs(42, "os.disk.ada0.bytes_read", 1e15, 'd'),
      obs(42, "agents.hux_os_metrics.metrics_sent.count", 2, 'c'), obs(42, "x.dur", 2500000, 't')};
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

}  // namespace
}  // namespace hux::aggregator
