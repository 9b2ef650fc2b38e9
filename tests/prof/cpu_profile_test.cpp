// The CPU profile, written by the profiler and read back by `go tool pprof`.

#include "prof/cpu_profile.h"

#include <gtest/gtest.h>
#include <time.h>

#include <chrono>
#include <string>

#include "pprof_reader.h"
#include "runtime/task.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadProfile;

__attribute__((noinline)) double burnCpuForProfile(std::chrono::nanoseconds cpu) {
  volatile double x = 1;
  struct timespec ts {};
  auto used = [&] {
    clock_gettime(CLOCK_THREAD_CPUTIME_ID, &ts);
    return std::chrono::seconds(ts.tv_sec) + std::chrono::nanoseconds(ts.tv_nsec);
  };
  auto start = used();
  while (used() - start < cpu) {
    for (int i = 0; i < 10000; ++i) {
      x = x * 1.0000001 + 1e-9;
    }
  }
  return x;
}

TEST(CpuProfileTest, SamplesNameTheBusyFunction) {
  SKIP_WITHOUT_GO();
  ASSERT_TRUE(StartCpuProfile(runtime::SystemClock()).Ok());
  EXPECT_FALSE(StartCpuProfile(runtime::SystemClock()).Ok()) << "a second profile started";
  runtime::Task("burner", [] { burnCpuForProfile(400ms); }).Join();
  auto top = ReadProfile(StopCpuProfile(), "-top");
  EXPECT_NE(top.find("Type: cpu"), std::string::npos) << top;
  EXPECT_NE(top.find("burnCpuForProfile"), std::string::npos) << top;
  EXPECT_FALSE(StopCpuProfile().Ok()) << "stopped twice";
}

}  // namespace
}  // namespace hux::prof
