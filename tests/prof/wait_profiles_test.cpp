// The block and mutex profiles, written by the profiler and read back by `go tool pprof`.

#include "prof/wait_profiles.h"

#include <gtest/gtest.h>

#include <string>

#include "pprof_reader.h"
#include "runtime/channel.h"
#include "runtime/mutex.h"
#include "runtime/task.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadProfile;

// Each returns something computed after its call, so none of them ends in a tail call.
__attribute__((noinline)) int waitForValue(runtime::Channel<int>& ch) {
  return ch.Recv().value_or(0) + 1;
}

__attribute__((noinline)) void takeContendedLock(runtime::Mutex& mu) { std::lock_guard lock(mu); }

TEST(BlockProfileTest, WaitOnAChannel) {
  SKIP_WITHOUT_GO();
  EXPECT_EQ(SetBlockProfileRate(10), 0);
  runtime::Channel<int> ch(0);
  runtime::Task waiter("waiter", [&] { waitForValue(ch); });
  runtime::SystemClock().SleepFor(20ms);
  ch.Send(1);
  waiter.Join();
  auto top = ReadProfile(WriteBlockProfile(runtime::SystemClock()), "-top");
  EXPECT_NE(top.find("Type: delay"), std::string::npos) << top;
  EXPECT_NE(top.find("waitForValue"), std::string::npos) << top;
  EXPECT_NE(top.find("Select::Wait"), std::string::npos) << top;
  EXPECT_EQ(SetBlockProfileRate(0), 10);
  auto off = ReadProfile(WriteBlockProfile(runtime::SystemClock()), "-raw");
  EXPECT_EQ(off.find("waitForValue"), std::string::npos) << off;
}

TEST(MutexProfileTest, ContendedRuntimeMutex) {
  SKIP_WITHOUT_GO();
  EXPECT_EQ(SetMutexProfileFraction(1), 0);
  runtime::Mutex mu;
  mu.lock();
  runtime::Task taker("taker", [&] { takeContendedLock(mu); });
  runtime::SystemClock().SleepFor(20ms);
  mu.unlock();
  taker.Join();
  auto top = ReadProfile(WriteMutexProfile(runtime::SystemClock()), "-top");
  EXPECT_NE(top.find("takeContendedLock"), std::string::npos) << top;
  EXPECT_NE(top.find("Mutex::lockSlow"), std::string::npos) << top;
  EXPECT_EQ(SetMutexProfileFraction(0), 1);
}

}  // namespace
}  // namespace hux::prof
