#include "agent/app/tasks.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <string>
#include <thread>
#include <vector>

#include "checkin/checkin.h"
#include "runtime/manual_clock.h"
#include "sys/fixture/fixture_platform.h"
#include "sys/fixture/process_builders.h"

namespace hux::agent {
namespace {

// The collector tasks in the order start-up starts them, with the names the service and
// the ticker know them by: check-in states reach the service, subscription names show in
// the dropped-tick details, and queues decide whether a sample passes event detection.
TEST(TaskTableTest, RowsFollowTheStartUpOrder) {
  struct Expected {
    std::string task, state, subscription;
    TaskTicks ticks;
    TaskQueue queue;
    TaskStart start;
    TaskPhase phase;
    bool conditional;
    std::int64_t period = 1;  // base ticks per tick
  };
  using Q = TaskQueue;
  using T = TaskTicks;
  using S = TaskStart;
  using P = TaskPhase;
  const std::vector<Expected> expected = {
      {"GetMissedMultiticks", "sys.GetMissedMultiticks", "GetMissedMultiticks", T::kDrySubscribe,
       Q::kAggregator, S::kRobust, P::kAlways, false},
      {"GetApiTraffic", "GetApiTraffic", "GetApiTraffic", T::kSubscribe, Q::kAggregator, S::kRobust,
       P::kAlways, false},
      {"detectOomEvents", "", "", T::kNone, Q::kNone, S::kPlain, P::kAlways, true},
      {"GetProcessStatus", "ps.GetProcessStatus", "GetProcessStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kAlways, false},
      {"GetSocketStatus", "stats.GetSocketStatus", "GetSocketStatus", T::kOwn, Q::kNone, S::kRobust,
       P::kSystemMetrics, false},
      {"GetNetStatus", "stats.GetNetStatus", "GetNetStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kSystemMetrics, false},
      {"GetCpusFreq", "stats.GetCpusFreq", "GetCpusFreq", T::kOwn, Q::kNone, S::kRobust,
       P::kSystemMetrics, false},
      {"GetLoadavg", "stats.GetLoadavg", "GetLoadavg", T::kSubscribe, Q::kAggregator, S::kRobust,
       P::kSystemMetrics, false},
      {"GetDisksStatus", "stats.GetDisksStatus", "GetDisksStatus", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, false},
      {"GetDisksUsage", "stats.GetDisksUsage", "GetDisksUsage", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, false, 10},
      {"GetMemStatus", "stats.GetMemStatus", "GetMemStatus", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, false},
      {"GetCpusStatus", "stats.GetCpusStatus", "GetCpusStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kSystemMetrics, false},
  };
  const std::vector<TaskRow>& table = TaskTable();
  ASSERT_EQ(table.size(), expected.size());
  bool systemPhase = false;
  for (std::size_t i = 0; i < table.size(); ++i) {
    const TaskRow& row = table[i];
    const Expected& e = expected[i];
    SCOPED_TRACE(e.task);
    EXPECT_EQ(row.task, e.task);
    EXPECT_EQ(row.state, e.state);
    EXPECT_EQ(row.subscription, e.subscription);
    EXPECT_EQ(row.ticks, e.ticks);
    EXPECT_EQ(row.queue, e.queue);
    EXPECT_EQ(row.start, e.start);
    EXPECT_EQ(row.phase, e.phase);
    EXPECT_EQ(row.when != nullptr, e.conditional);
    EXPECT_EQ(row.period, e.period);
    EXPECT_NE(row.run, nullptr);
    // Every row of the first phase comes before the system collectors, which start later.
    systemPhase = systemPhase || row.phase == P::kSystemMetrics;
    EXPECT_EQ(row.phase == P::kSystemMetrics, systemPhase);
  }
  EXPECT_EQ(TaskTable()[2].when, &options::AgentOptions::enableOomEvents);
}

// StartTasks starts a phase's rows in table order, each the way its row says, leaves out a
// row whose option is off, and every run lets go of its subscription: once the ticker stops,
// the collectors end and the ticker finishes.
TEST(TaskTableTest, StartTasksRunsThePhaseAndReleasesEverySubscription) {
  runtime::ManualClock clock{runtime::WallTime(std::chrono::seconds(1700000000))};
  sys::fixture::FixturePlatform platform;
  sys::fixture::FixtureProcessTable processes;
  platform.SetProcessTable(processes);
  auto ticker = polytick::New(clock, std::chrono::seconds(1), std::chrono::seconds(0));
  SampleQueue aggregator(400);
  SampleQueue detection(400);
  const std::string agentName = "hux-os-metrics";
  checkin::Checkin checkins(clock);
  struct Started {
    std::string how, task;
    std::function<void()> fn;
  };
  std::vector<Started> started;
  TaskStarter starter{[&](const std::string& task, std::function<void()> fn) {
                        started.push_back({"robust", task, std::move(fn)});
                      },
                      [&](const std::string& task, std::function<void()> fn) {
                        started.push_back({"plain", task, std::move(fn)});
                      },
                      [&](const std::string& name) { return checkins.StartWithTimeout(name, {}); }};
  options::AgentOptions o;
  o.enableOomEvents = false;
  o.siblingAgentNames = {"hux-os-metrics"};
  o.maxProcesses = 1;
  TaskEnv env{platform, clock, ticker, aggregator, detection, agentName};

  StartTasks(TaskPhase::kAlways, env, o, starter);
  std::vector<std::string> names;
  for (const Started& s : started) {
    names.push_back(s.how + " " + s.task);
  }
  EXPECT_EQ(names, (std::vector<std::string>{"robust GetMissedMultiticks", "robust GetApiTraffic",
                                             "robust GetProcessStatus"}));
  o.enableOomEvents = true;
  started.clear();
  StartTasks(TaskPhase::kAlways, env, o, starter);
  ASSERT_EQ(started.size(), 4u);
  EXPECT_EQ(started[2].how + " " + started[2].task, "plain detectOomEvents");
  StartTasks(TaskPhase::kSystemMetrics, env, o, starter);
  ASSERT_EQ(started.size(), 12u);
  EXPECT_EQ(started[4].task, "GetSocketStatus");
  EXPECT_EQ(started.back().task, "GetCpusStatus");

  // Every task runs until the ticker stops; then each must give its subscription back.
  std::atomic<int> ended{0};
  std::vector<std::thread> tasks;
  for (Started& st : started) {
    tasks.emplace_back([&st, &ended] {
      st.fn();
      ++ended;
    });
  }
  for (const TaskRow& row : TaskTable()) {
    // Those that produce samples hold their subscription until the ticker stops.
    if (row.ticks == TaskTicks::kSubscribe && row.queue != TaskQueue::kNone) {
      for (int i = 0; i < 1000 && !ticker->IsSubscribed(std::string(row.subscription)); ++i) {
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
      }
      EXPECT_TRUE(ticker->IsSubscribed(std::string(row.subscription))) << row.subscription;
    }
  }
  ticker->Stop();
  // Some collectors pace themselves on the clock before they look at the ticker.
  for (int i = 0; i < 100 && ended < static_cast<int>(tasks.size()); ++i) {
    (void)clock.WaitForBlocked(1, std::chrono::milliseconds(50));
    clock.Advance(std::chrono::seconds(1));
  }
  for (std::thread& t : tasks) {
    t.join();
  }
  EXPECT_TRUE(ticker->FinishCh().IsClosed()) << "a subscription outlived its task";
  EXPECT_TRUE(polytick::WaitTickTaskEndedForTest(*ticker));
}

}  // namespace
}  // namespace hux::agent
