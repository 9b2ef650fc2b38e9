#include "common/filenames.h"

#include <gtest/gtest.h>

namespace hux::common {
namespace {

TEST(ReplacePathPartTest, ReplacesTheFirstPlaceholderAndCleans) {
  struct Case {
    std::string text, placeholder, replacement, want;
  } cases[] = {
      {"{RUNDIR}/hux-aggregator/ipc.gob", "{RUNDIR}", "/var/run/pellmoss",
       "/var/run/pellmoss/hux-aggregator/ipc.gob"},
      {"127.0.0.1:8034", "{RUNDIR}", "/var/run/pellmoss", "127.0.0.1:8034"},
      {"unix://{RUNDIR}/sock", "{RUNDIR}", "/run", "unix:/run/sock"},
      {"{RUNDIR}/a/{RUNDIR}/b", "{RUNDIR}", "/r", "/r/a/{RUNDIR}/b"},
      {"{RUNDIR}", "{RUNDIR}", "/var/run/", "/var/run"},
      {"{RUNDIR}/../x/./y/", "{RUNDIR}", "/var/run", "/var/x/y"},
      {"pre{RUNDIR}post", "{RUNDIR}", "mid", "pre/mid/post"},
      {"{RUNDIR}/x", "{RUNDIR}", "", "/x"},
      {"a//b", "", "/z", "a//b"},
      {"{RUNDIR}", "{RUNDIR}", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(ReplacePathPart(c.text, c.placeholder, c.replacement), c.want);
  }
}

TEST(ReplacePathPartTest, SliceKeepsOrderAndAbsence) {
  std::vector<std::string> in{"{R}/a", "b", "{R}"};
  EXPECT_EQ(ReplacePathPartSlice(in, "{R}", "/x"), (std::vector<std::string>{"/x/a", "b", "/x"}));
  EXPECT_EQ(in[0], "{R}/a");
  std::optional<std::vector<std::string>> none;
  EXPECT_FALSE(ReplacePathPartSlice(none, "{R}", "/x").has_value());
  std::optional<std::vector<std::string>> empty = std::vector<std::string>{};
  auto out = ReplacePathPartSlice(empty, "{R}", "/x");
  ASSERT_TRUE(out.has_value());
  EXPECT_TRUE(out->empty());
}

}  // namespace
}  // namespace hux::common
