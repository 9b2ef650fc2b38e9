#include "telemetry/ident.h"

#include <gtest/gtest.h>

namespace hux::telemetry {
namespace {

TEST(IdentTest, IDFromStringIsTheDigestPrefix) {
  EXPECT_EQ(ident::IDFromString(""), 0xd41d8cd98f00b204ULL);
  EXPECT_EQ(ident::IDFromString("abc"), 0x900150983cd24fb0ULL);
  EXPECT_EQ(ident::IDFromString("tok:42"), 0xd7361e3120ce9e5eULL);
}

}  // namespace
}  // namespace hux::telemetry
