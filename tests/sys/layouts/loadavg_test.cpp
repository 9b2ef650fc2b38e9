#include "sys/layouts/loadavg.h"

#include <gtest/gtest.h>

#include <vector>

#include "sys/fixture/builders.h"
#include "sys/layouts/bytes.h"

namespace hux::sys::layouts {
namespace {

Bytes span(const std::vector<std::byte>& v) { return Bytes(v.data(), v.size()); }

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

}  // namespace
}  // namespace hux::sys::layouts
