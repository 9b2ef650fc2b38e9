// vm.loadavg from /proc/loadavg.

#include <gtest/gtest.h>

#include "linuxemu_fixture.h"
#include "sys/layouts/loadavg.h"

namespace hux::sys::linuxemu {
namespace {

using namespace fixture;

TEST_F(LinuxEmuFixtureTest, LoadAverageInFixedPoint) {
  const auto l = layouts::DecodeLoadavg(Bytes(raw(*src, "vm.loadavg")));
  ASSERT_TRUE(l.has_value());
  EXPECT_EQ(l->Ldavg[0], 16712u);  // 8.16 * 2048, rounded
  EXPECT_EQ(l->Ldavg[1], 13312u);
  EXPECT_EQ(l->Ldavg[2], 6717u);
  EXPECT_EQ(l->Fscale, 2048);
}

}  // namespace
}  // namespace hux::sys::linuxemu
