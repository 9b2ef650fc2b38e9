// A built profile as `go tool pprof` reads it: types, labels, comment, demangled names.

#include "prof/profile_builder.h"

#include <gtest/gtest.h>

#include <string>

#include "pprof_reader.h"
#include "prof/symbols.h"
#include "runtime/frames.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::Pprof;

// The functions the profiles must name. Not inlined, so each has its own frame.
__attribute__((noinline)) int stackHere(std::uintptr_t* pcs) {
  return runtime::CallerFrames(pcs, runtime::kMaxFrames);
}

TEST(ProfileBuilderTest, PprofReadsTypesLabelsCommentAndDemangledNames) {
  std::uintptr_t pcs[runtime::kMaxFrames];
  int n = stackHere(pcs);
  ASSERT_GE(n, 2) << "no frames: is the build keeping frame pointers?";
  {
    Symbolizer symbols;
    ASSERT_FALSE(symbols.Objects().empty());
    EXPECT_NE(symbols.Objects()[0].path.find("hux_prof_test"), std::string::npos);
    EXPECT_EQ(symbols.ObjectOf(pcs[0]), 0);
    EXPECT_EQ(symbols.FunctionAt(pcs[0]).name,
              "hux::prof::(anonymous namespace)::stackHere(unsigned long*)");
    EXPECT_EQ(symbols.FunctionAt(pcs[0]).systemName.rfind("_ZN", 0), 0u);
  }
  ProfileBuilder b({{"samples", "count"}, {"cpu", "nanoseconds"}}, {"cpu", "nanoseconds"},
                   10'000'000);
  b.SetTime(runtime::WallTime(std::chrono::seconds(1'700'000'000)), 2s);
  b.AddSample({pcs, static_cast<std::size_t>(n)}, {3, 30'000'000}, {Label::Text("task", "t1")});
  b.AddSample({pcs + 1, static_cast<std::size_t>(n - 1)}, {1, 10'000'000});
  b.AddComment("a comment");
  auto raw = Pprof("-raw", *b.EncodeGzip());
  if (!raw) {
    HUX_MISSING_PEER(testing::kGoPackage, testing::kNoGo);
  }
  for (const char* want :
       {"PeriodType: cpu nanoseconds", "Period: 10000000", "samples/count cpu/nanoseconds",
        "task:[t1]", "a comment",
        "ProfileBuilderTest_PprofReadsTypesLabelsCommentAndDemangledNames", "hux_prof_test"}) {
    EXPECT_NE(raw->find(want), std::string::npos) << want << " in\n" << *raw;
  }
}

}  // namespace
}  // namespace hux::prof
