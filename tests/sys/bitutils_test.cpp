#include "sys/bitutils.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <string>
#include <vector>

namespace hux::sys {
namespace {

std::vector<std::byte> bytes(std::string_view s) {
  return std::vector<std::byte>(reinterpret_cast<const std::byte*>(s.data()),
                                reinterpret_cast<const std::byte*>(s.data()) + s.size());
}

TEST(GetCSliceTest, UpToTheFirstZero) {
  const std::vector<std::byte> xyz = bytes(std::string("xy\0z", 4));
  auto r = GetCSlice(layouts::Bytes(xyz.data(), xyz.size()));
  ASSERT_TRUE(r.Ok());
  EXPECT_EQ(r->size(), 2u);
  EXPECT_EQ((*r)[1], std::byte{'y'});
  const std::vector<std::byte> xy = bytes("xy");
  auto eof = GetCSlice(layouts::Bytes(xy.data(), xy.size()));
  ASSERT_FALSE(eof.Ok());
  EXPECT_EQ(eof.Err().Message(), "EOF");
  EXPECT_FALSE(GetCSlice(layouts::Bytes()).Ok());
}

}  // namespace
}  // namespace hux::sys
