// Each profile kind, written by the agent's profiler and read back by `go tool pprof`.

#include <gtest/gtest.h>
#include <time.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>

#include <memory>
#include <vector>

#include "peers.h"
#include "pprof_reader.h"
#include "prof/cpu_profile.h"
#include "prof/heap_profile.h"
#include "prof/machine.h"
#include "prof/profile_builder.h"
#include "prof/symbols.h"
#include "prof/task_profiles.h"
#include "prof/wait_profiles.h"
#include "runtime/channel.h"
#include "runtime/frames.h"
#include "runtime/mutex.h"
#include "runtime/task.h"
#include "temp_dir.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::Pprof;

// The functions the profiles must name. Not inlined, so each has its own frame.
__attribute__((noinline)) int stackHere(std::uintptr_t* pcs) {
  return runtime::CallerFrames(pcs, runtime::kMaxFrames);
}

__attribute__((noinline)) double burnCpuForProfile(std::chrono::nanoseconds cpu) {
  volatile double x = 1;
  struct timespec ts{};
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

__attribute__((noinline)) std::vector<std::unique_ptr<char[]>> allocateForProfile(int n) {
  std::vector<std::unique_ptr<char[]>> blocks;
  for (int i = 0; i < n; ++i) {
    blocks.emplace_back(new char[1024]);
  }
  return blocks;
}

// Each returns something computed after its call, so none of them ends in a tail call.
__attribute__((noinline)) int waitForValue(runtime::Channel<int>& ch) {
  return ch.Recv().value_or(0) + 1;
}

__attribute__((noinline)) void takeContendedLock(runtime::Mutex& mu) {
  std::lock_guard lock(mu);
}

__attribute__((noinline)) void parkOnLatch(runtime::Channel<int>& ready, runtime::Latch& stop) {
  ready.Send(1);
  stop.Wait();
}

__attribute__((noinline)) std::unique_ptr<runtime::Task> startNamedTask(
    runtime::Channel<int>& ready, runtime::Latch& stop) {
  return std::make_unique<runtime::Task>("createdTask", [&] { parkOnLatch(ready, stop); });
}

std::string readProfile(const runtime::Result<std::string>& written, const std::string& args) {
  EXPECT_TRUE(written.Ok()) << (written.Ok() ? "" : written.Err().Message());
  auto out = Pprof(args, written.Ok() ? *written : "");
  return out ? *out : "";
}

TEST(ElfSymbolsTest, OwnFileAndTheCLibraryAndDamagedImages) {
  std::string image = hux::testing::ReadFile(ExecutablePath());
  ASSERT_GT(image.size(), 4096u);
  auto span = [](const std::string& s) {
    return std::span<const unsigned char>(reinterpret_cast<const unsigned char*>(s.data()),
                                          s.size());
  };
  auto syms = ReadFunctionSymbols(span(image));
  EXPECT_TRUE(std::any_of(syms.begin(), syms.end(), [](const FunctionSymbol& f) {
    return std::strstr(f.name, "stackHere") != nullptr;
  }));
  EXPECT_TRUE(std::is_sorted(syms.begin(), syms.end(), [](const auto& a, const auto& b) {
    return a.value < b.value;
  }));
  // The section headers sit at the end of the file: a cut image names nothing, and a
  // header pointing past the end is refused.
  EXPECT_TRUE(ReadFunctionSymbols(span(image.substr(0, image.size() / 2))).empty());
  std::string bad = image;
  std::uint64_t past = bad.size();
  std::memcpy(bad.data() + 0x28, &past, sizeof past);  // e_shoff
  EXPECT_TRUE(ReadFunctionSymbols(span(bad)).empty());
  EXPECT_TRUE(ReadFunctionSymbols({}).empty());

  // A system library's exported function, from its dynamic symbols.
  Symbolizer symbols;
  auto pid = reinterpret_cast<std::uintptr_t>(&::getpid);
  EXPECT_NE(symbols.FunctionAt(pid).name.find("getpid"), std::string::npos)
      << symbols.FunctionAt(pid).name;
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
  for (const char* want : {"PeriodType: cpu nanoseconds", "Period: 10000000",
                           "samples/count cpu/nanoseconds", "task:[t1]", "a comment",
                           "ProfileBuilderTest_PprofReadsTypesLabelsCommentAndDemangledNames",
                           "hux_prof_test"}) {
    EXPECT_NE(raw->find(want), std::string::npos) << want << " in\n" << *raw;
  }
}

#define SKIP_WITHOUT_GO()                                 \
  if (!testing::HaveGo()) {                                \
    HUX_MISSING_PEER(testing::kGoPackage, testing::kNoGo); \
  }

TEST(CpuProfileTest, SamplesNameTheBusyFunction) {
  SKIP_WITHOUT_GO();
  ASSERT_TRUE(StartCpuProfile(runtime::SystemClock()).Ok());
  EXPECT_FALSE(StartCpuProfile(runtime::SystemClock()).Ok()) << "a second profile started";
  runtime::Task("burner", [] { burnCpuForProfile(400ms); }).Join();
  auto top = readProfile(StopCpuProfile(), "-top");
  EXPECT_NE(top.find("Type: cpu"), std::string::npos) << top;
  EXPECT_NE(top.find("burnCpuForProfile"), std::string::npos) << top;
  EXPECT_FALSE(StopCpuProfile().Ok()) << "stopped twice";
}

TEST(HeapProfileTest, LiveAllocationsAndTheirRelease) {
  SKIP_WITHOUT_GO();
  EXPECT_EQ(SetHeapSampleRate(4096), 0);
  auto blocks = allocateForProfile(2000);
  auto live = readProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=inuse_space -top");
  EXPECT_NE(live.find("allocateForProfile"), std::string::npos) << live;
  blocks = std::vector<std::unique_ptr<char[]>>();
  auto freed = readProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=inuse_space -top");
  EXPECT_EQ(freed.find("allocateForProfile"), std::string::npos) << freed;
  auto total = readProfile(WriteHeapProfile(runtime::SystemClock()), "-sample_index=alloc_space -raw");
  EXPECT_NE(total.find("alloc_objects/count alloc_space/bytes inuse_objects/count inuse_space/bytes"),
            std::string::npos) << total;
  EXPECT_NE(total.find("allocateForProfile"), std::string::npos) << total;
  EXPECT_EQ(SetHeapSampleRate(0), 4096);
  auto off = readProfile(WriteHeapProfile(runtime::SystemClock()), "-raw");
  EXPECT_EQ(off.find("allocateForProfile"), std::string::npos) << "kept after sampling ended";
}

TEST(BlockProfileTest, WaitOnAChannel) {
  SKIP_WITHOUT_GO();
  EXPECT_EQ(SetBlockProfileRate(10), 0);
  runtime::Channel<int> ch(0);
  runtime::Task waiter("waiter", [&] { waitForValue(ch); });
  runtime::SystemClock().SleepFor(20ms);
  ch.Send(1);
  waiter.Join();
  auto top = readProfile(WriteBlockProfile(runtime::SystemClock()), "-top");
  EXPECT_NE(top.find("Type: delay"), std::string::npos) << top;
  EXPECT_NE(top.find("waitForValue"), std::string::npos) << top;
  EXPECT_NE(top.find("Select::Wait"), std::string::npos) << top;
  EXPECT_EQ(SetBlockProfileRate(0), 10);
  auto off = readProfile(WriteBlockProfile(runtime::SystemClock()), "-raw");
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
  auto top = readProfile(WriteMutexProfile(runtime::SystemClock()), "-top");
  EXPECT_NE(top.find("takeContendedLock"), std::string::npos) << top;
  EXPECT_NE(top.find("Mutex::lockSlow"), std::string::npos) << top;
  EXPECT_EQ(SetMutexProfileFraction(0), 1);
}

TEST(TaskProfilesTest, StacksOfRunningTasksAndWhereTheyStarted) {
  SKIP_WITHOUT_GO();
  runtime::Channel<int> ready(2);
  runtime::Latch stop;
  runtime::Task parked("parkedTask", [&] { parkOnLatch(ready, stop); });
  auto created = startNamedTask(ready, stop);
  ASSERT_TRUE(ready.Recv());
  ASSERT_TRUE(ready.Recv());
  std::string tasks;
  runtime::Task("profiler", [&] {
    tasks = readProfile(WriteTaskProfile(runtime::SystemClock()), "-raw");
  }).Join();
  auto creations = readProfile(WriteThreadCreateProfile(runtime::SystemClock()), "-raw");
  stop.Close();
  for (const char* want : {"task/count", "task:[parkedTask]", "task:[createdTask]",
                           "task:[profiler]", "parkOnLatch", "WriteTaskProfile"}) {
    EXPECT_NE(tasks.find(want), std::string::npos) << want << " in\n" << tasks;
  }
  for (const char* want : {"threadcreate/count", "task:[createdTask]", "startNamedTask"}) {
    EXPECT_NE(creations.find(want), std::string::npos) << want << " in\n" << creations;
  }
}

}  // namespace
}  // namespace hux::prof
