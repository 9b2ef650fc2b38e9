// The task and thread-creation profiles, read back by `go tool pprof`.

#include "prof/task_profiles.h"

#include <gtest/gtest.h>

#include <memory>
#include <string>

#include "pprof_reader.h"
#include "runtime/channel.h"
#include "runtime/task.h"

namespace hux::prof {
namespace {

using namespace std::chrono_literals;
using testing::ReadProfile;

__attribute__((noinline)) void parkOnLatch(runtime::Channel<int>& ready, runtime::Latch& stop) {
  ready.Send(1);
  stop.Wait();
}

__attribute__((noinline)) std::unique_ptr<runtime::Task> startNamedTask(
    runtime::Channel<int>& ready, runtime::Latch& stop) {
  return std::make_unique<runtime::Task>("createdTask", [&] { parkOnLatch(ready, stop); });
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
    tasks = ReadProfile(WriteTaskProfile(runtime::SystemClock()), "-raw");
  }).Join();
  auto creations = ReadProfile(WriteThreadCreateProfile(runtime::SystemClock()), "-raw");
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
