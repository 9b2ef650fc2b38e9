#include "sys/layouts/sysctl_tree.h"

#include <gtest/gtest.h>

#include <cerrno>
#include <cstring>
#include <string>
#include <vector>

namespace hux::sys::layouts {
namespace {

std::vector<int> ints(const std::vector<std::byte>& b) {
  std::vector<int> v(b.size() / sizeof(int));
  std::memcpy(v.data(), b.data(), v.size() * sizeof(int));
  return v;
}

std::vector<int> q(int query, std::vector<int> oid) {
  oid.insert(oid.begin(), {0, query});
  return oid;
}

class SysctlTreeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ASSERT_TRUE(tree.Add("vm.loadavg", kCtlTypeOpaque | kCtlFlagRd, "S,loadavg", 1));
    ASSERT_TRUE(tree.Add("kern.ostype", kCtlTypeString | kCtlFlagRd, "A", 2));
    ASSERT_TRUE(tree.Add("kern.devstat.all", kCtlTypeOpaque | kCtlFlagRd, "S,devstat", 3));
    ASSERT_TRUE(tree.Add("kern.hidden", kCtlTypeInt | kCtlFlagRd | kCtlFlagSkip, "I", 4));
    ASSERT_TRUE(tree.Add("dev.em.0.mac_stats.crc_errs", kCtlTypeU64 | kCtlFlagRd, "QU", 5));
    ASSERT_TRUE(tree.Add("hw.ncpu", kCtlTypeInt | kCtlFlagRd, "I", 6));
  }
  SysctlTree tree;
};

TEST_F(SysctlTreeTest, WellKnownAndAutomaticNumbers) {
  EXPECT_EQ(tree.FindByName("kern.ostype")->Oid, (std::vector<int>{1, 1}));
  EXPECT_EQ(tree.FindByName("vm.loadavg")->Oid, (std::vector<int>{2, 2}));
  EXPECT_EQ(tree.FindByName("hw.ncpu")->Oid, (std::vector<int>{6, 3}));
  EXPECT_EQ(tree.FindByName("kern.devstat.all")->Oid, (std::vector<int>{1, 0x100, 0x100}));
  EXPECT_EQ(tree.FindByName("dev.em.0.mac_stats.crc_errs")->Oid.front(), 0x100);
  EXPECT_EQ(tree.FindByOid(std::vector<int>{6, 3})->Tag, 6u);
  EXPECT_EQ(tree.FindByOid(std::vector<int>{6}), nullptr);  // a node
}

TEST_F(SysctlTreeTest, RejectsConflictsAndBadNames) {
  EXPECT_FALSE(tree.Add("kern.ostype", kCtlTypeInt, "I", 9));          // present
  EXPECT_FALSE(tree.Add("kern.ostype.sub", kCtlTypeInt, "I", 9));      // through a leaf
  EXPECT_FALSE(tree.Add("kern.devstat", kCtlTypeInt, "I", 9));         // a node
  EXPECT_FALSE(tree.Add("", kCtlTypeInt, "I", 9));
  EXPECT_FALSE(tree.Add("a..b", kCtlTypeInt, "I", 9));
  EXPECT_FALSE(tree.Add("a.", kCtlTypeInt, "I", 9));
  std::string deep = "x";
  for (int i = 0; i < 30; ++i) {
    deep += ".x";
  }
  EXPECT_FALSE(tree.Add(deep, kCtlTypeInt, "I", 9));
}

TEST_F(SysctlTreeTest, WalkVisitsLeavesInNumericOrderSkippingSkipFlagged) {
  std::vector<std::string> names;
  std::vector<int> oid{1};
  std::vector<std::byte> out;
  for (int guard = 0; guard < 100 && tree.Meta(q(2, oid), out) == 0; ++guard) {
    oid = ints(out);
    ASSERT_EQ(tree.Meta(q(1, oid), out), 0);
    names.emplace_back(reinterpret_cast<const char*>(out.data()));
    EXPECT_EQ(out.back(), std::byte{0});
  }
  // Starting at {1} (kern) the walk does not see what sorts before it.
  EXPECT_EQ(names, (std::vector<std::string>{"kern.ostype", "kern.devstat.all", "vm.loadavg",
                                             "hw.ncpu", "dev.em.0.mac_stats.crc_errs"}));
  // The no-skip variant sees the hidden one.
  ASSERT_EQ(tree.Meta(q(7, {1, 0x100, 0x100}), out), 0);
  EXPECT_EQ(tree.FindByOid(ints(out))->Name, "kern.hidden");
}

TEST_F(SysctlTreeTest, FormatAndNameQueries) {
  std::vector<std::byte> out;
  ASSERT_EQ(tree.Meta(q(4, {2, 2}), out), 0);
  std::uint32_t kind;
  std::memcpy(&kind, out.data(), 4);
  EXPECT_EQ(kind, kCtlTypeOpaque | kCtlFlagRd);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data() + 4), "S,loadavg");
  ASSERT_EQ(tree.Meta(q(4, {1, 0x100}), out), 0);  // a node
  std::memcpy(&kind, out.data(), 4);
  EXPECT_EQ(kind & kCtlTypeMask, kCtlTypeNode);
  ASSERT_EQ(tree.Meta(q(1, {1, 0x100}), out), 0);
  EXPECT_STREQ(reinterpret_cast<const char*>(out.data()), "kern.devstat");
  EXPECT_EQ(tree.Meta(q(1, {1, 99}), out), ENOENT);
  EXPECT_EQ(tree.Meta(q(4, {}), out), ENOENT);
  EXPECT_EQ(tree.Meta(q(2, {0x7fffffff}), out), ENOENT);  // past the end
  EXPECT_EQ(tree.Meta(q(3, {1}), out), EOPNOTSUPP);
}

TEST(SysctlCopyOutTest, ProbeFitAndShortBuffer) {
  const std::byte v[5] = {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}};
  std::size_t len = 0;
  int err = 0;
  EXPECT_EQ(SysctlCopyOut(Bytes(v, 5), nullptr, &len, &err), 0);
  EXPECT_EQ(len, 5u);
  std::byte buf[8] = {};
  len = sizeof buf;
  EXPECT_EQ(SysctlCopyOut(Bytes(v, 5), buf, &len, &err), 0);
  EXPECT_EQ(len, 5u);
  len = 3;
  EXPECT_EQ(SysctlCopyOut(Bytes(v, 5), buf, &len, &err), -1);
  EXPECT_EQ(err, ENOMEM);
  EXPECT_EQ(len, 3u);
  EXPECT_EQ(buf[2], std::byte{3});
}

}  // namespace
}  // namespace hux::sys::layouts
