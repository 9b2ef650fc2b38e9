#include "gzip/gzip.h"

#include <gtest/gtest.h>
#include <zlib.h>

#include <string>
#include <vector>

#include "temp_dir.h"

namespace hux::gzip {
namespace {

// zlib's own one-call decoder, as an oracle independent of ours.
std::string inflateWithZlib(const std::string& in) {
  z_stream zs{};
  EXPECT_EQ(inflateInit2(&zs, 16 + MAX_WBITS), Z_OK);
  std::string out(1 << 20, '\0');
  zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
  zs.avail_in = static_cast<uInt>(in.size());
  zs.next_out = reinterpret_cast<Bytef*>(out.data());
  zs.avail_out = static_cast<uInt>(out.size());
  EXPECT_EQ(inflate(&zs, Z_FINISH), Z_STREAM_END);
  out.resize(zs.total_out);
  inflateEnd(&zs);
  return out;
}

std::string fixture(const std::string& name) {
  return testing::ReadFile(testing::SourceDir() / "tests/fixtures/gzip" / name);
}

TEST(CompressTest, RoundTripAndLevels) {
  std::string data(10000, 'a');
  for (int level : {-2, -1, 0, 1, 9}) {
    SCOPED_TRACE(level);
    auto z = Compress(data, level);
    ASSERT_TRUE(z.Ok());
    EXPECT_EQ(inflateWithZlib(z.Value()), data);
    EXPECT_EQ(Decompress(z.Value(), data.size()).Value(), data);
  }
  auto bad = Compress(data, 10);
  ASSERT_FALSE(bad.Ok());
  EXPECT_EQ(bad.Err().Message(), "gzip: invalid compression level: 10");
}

// Files written by gzip(1): one member, and two members concatenated (`cat a.gz b.gz`).
TEST(DecompressTest, FilesOfTheGzipTool) {
  EXPECT_EQ(Decompress(fixture("hello.gz"), 100).Value(), "hello, world\n");
  EXPECT_EQ(Decompress(fixture("two_members.gz"), 100).Value(), "first member\nsecond member\n");
}

TEST(DecompressTest, BoundedAndStrict) {
  const std::string data(100000, 'z');
  const std::string z = Compress(data).Value();
  EXPECT_EQ(Decompress(z, data.size()).Value(), data) << "exactly the cap is fine";
  const struct {
    const char* name;
    std::string in;
    std::size_t cap;
    std::string want;
  } cases[] = {
      {"over the cap", z, data.size() - 1, "gzip: payload too large"},
      {"not gzip", "not gzip", 100, "gzip: invalid header"},
      {"cut short", z.substr(0, z.size() / 2), 1 << 20, "unexpected EOF"},
      {"empty", "", 100, "unexpected EOF"},
      {"garbage after a member", z + "trailing", 1 << 20, "gzip: invalid header"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto r = Decompress(c.in, c.cap);
    ASSERT_FALSE(r.Ok());
    EXPECT_EQ(r.Err().Message(), c.want);
  }
}

// Sixteen megabytes of zeros are some kilobytes of gzip: the cap, not the input, bounds the work.
TEST(DecompressTest, ABombIsGivenUpAtTheCap) {
  const std::string bomb = Compress(std::string(16 << 20, '\0'), 9).Value();
  ASSERT_LT(bomb.size(), 100000u);
  auto r = Decompress(bomb, 1 << 20);
  ASSERT_FALSE(r.Ok());
  EXPECT_EQ(r.Err().Message(), "gzip: payload too large");
}

TEST(DecoderTest, PieceByPieceWhateverTheCuts) {
  const std::string two = fixture("two_members.gz");
  for (std::size_t piece : {1u, 2u, 7u, 1000u}) {
    SCOPED_TRACE(piece);
    Decoder d;
    std::string out;
    for (std::size_t at = 0; at < two.size(); at += piece) {
      ASSERT_TRUE(d.Feed(two.substr(at, piece), [&](std::string_view s) { out.append(s); }));
    }
    EXPECT_TRUE(d.Finish());
    EXPECT_EQ(out, "first member\nsecond member\n");
  }
  Decoder cut;
  ASSERT_TRUE(cut.Feed(two.substr(0, 20), [](std::string_view) {}));
  EXPECT_EQ(cut.Finish().Err().Message(), "unexpected EOF");
  EXPECT_TRUE(Decoder().Finish()) << "nothing fed, nothing cut";
}

}  // namespace
}  // namespace hux::gzip
