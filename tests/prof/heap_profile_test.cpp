// The heap profile, written by the profiler and read back by `go tool pprof`.

#include "prof/heap_profile.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "pprof_reader.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadProfile;

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> allocateForProfile(int n) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < n; ++i) {
    blocks.emplace_back(new char[1024]);
  }
  return blocks;
}

TEST(HeapProfileTest, LiveAllocationsAndTheirRelease) {
  SKIP_WITHOUT_GO();
  EXPECT_EQ(SetHeapSampleRate(4096), 0);
  auto blocks = allocateForProfile(2000);
  auto live =
      ReadProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=inuse_space -top");
  EXPECT_NE(live.find("allocateForProfile"), std::string::npos) << live;
  blocks = std::vector<std::unique_ptr<char[]>>();
  auto freed =
      ReadProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=inuse_space -top");
  EXPECT_EQ(freed.find("allocateForProfile"), std::string::npos) << freed;
  auto total =
      ReadProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=alloc_space -raw");
  EXPECT_NE(
      total.find("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes"),
      std::string::npos)
      << total;
  EXPECT_NE(total.find("allocateForProfile"), std::string::npos) << total;
  EXPECT_EQ(SetHeapSampleRate(0), 4096);
  auto off = ReadProfile(WriteHeapProfile(runtime::SystemClock()), "-raw");
  EXPECT_EQ(off.find("allocateForProfile"), std::string::npos) << "kept after sampling ended";
}

}  // namespace
}  // namespace hux::prof
