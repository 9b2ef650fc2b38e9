#pragma once

// The agent's collector tasks as one table, in start order: each row names the task, its
// check-in state, its ticker subscription and the queue its samples go to, and says how to
// run it. The entry starts the rows of a phase with StartTasks; the task of a row takes its
// state, subscribes, runs the collector and, on every way out (failures included), lets go
// of the subscription and exits the state.

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "agent/options/options.h"
#include "checkin/state.h"
#include "polytick/ticker.h"
#include "runtime/channel.h"
#include "runtime/clock.h"
#include "sys/platform.h"
#include "telemetry/sample.h"

namespace hux::agent {

using SampleQueue = runtime::Channel<telemetry::Sample>;

// Which of the two sample queues a task writes.
enum class TaskQueue {
  kNone,
  kAggregator,  // straight to the aggregator sender
  kDetection,   // through event detection, which forwards every sample
};

// How a task holds the ticker.
enum class TaskTicks {
  kNone,
  kSubscribe,     // a subscription under the row's name
  kDrySubscribe,  // a subscription whose queue is closed at once
  kOwn,           // the collector subscribes under the row's name itself
};

enum class TaskStart {
  kRobust,  // under the robust runner, run again after a failure
  kPlain,   // once
};

enum class TaskPhase {
  kAlways,         // started with disable-system-metrics too
  kSystemMetrics,  // only without disable-system-metrics
};

// What a task may use.
struct TaskEnv {
  sys::Platform& platform;
  runtime::Clock& clock;
  polytick::TickerPtr ticker;
  SampleQueue& aggregatorQueue;
  SampleQueue& detectionQueue;
  const std::string& agentName;
};

// One run of a task: its subscription (null without one), its state (null without one)
// and the queue of its row (null for kNone).
struct TaskRun {
  polytick::Subscriber* sub;
  checkin::State* state;
  SampleQueue* queue;
};

struct TaskRow {
  std::string_view task;          // the task's name
  std::string_view state;         // its check-in state, "" for none
  std::string_view subscription;  // its ticker subscription, "" for none
  TaskTicks ticks;
  TaskQueue queue;
  TaskStart start;
  TaskPhase phase;
  // Started only when this option is set; null: always.
  bool options::AgentOptions::*when;
  // Base ticks per tick of the subscription (1: every second), the first on the next base
  // tick.
  std::int64_t period;
  // The collector, with the options the entry left behind.
  void (*run)(const TaskEnv& env, const options::AgentOptions& o, TaskRun& run);
};

// The collector tasks in start order.
const std::vector<TaskRow>& TaskTable();

// How the entry starts tasks (its robust runner and check-in).
struct TaskStarter {
  std::function<void(const std::string& task, std::function<void()> fn)> goRobust;
  std::function<void(const std::string& task, std::function<void()> fn)> goPlain;
  std::function<checkin::StatePtr(const std::string& name)> state;
};

// Starts the rows of `phase`, in table order, whose condition holds in `o`.
void StartTasks(TaskPhase phase, const TaskEnv& env, const options::AgentOptions& o,
                const TaskStarter& starter);

}  // namespace hux::agent
