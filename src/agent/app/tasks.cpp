#include "agent/app/tasks.h"

#include <memory>
#include <optional>
#include <utility>

#include "afd/events/event_detection.h"
#include "checkin/checkin.h"
#include "ps/process_tracker.h"
#include "selfmetrics/self_metrics.h"
#include "stats/cpu_collector.h"
#include "stats/disk_collector.h"
#include "stats/disk_usage_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"
#include "stats/unimplemented.h"

namespace hux::agent {

namespace {

using O = options::AgentOptions;
using Q = TaskQueue;
using T = TaskTicks;
using S = TaskStart;
using P = TaskPhase;

void missedMultiticks(const TaskEnv& env, const O& o, TaskRun& run) {
  selfmetrics::GetMissedMultiticks(*run.queue, o.hostId, env.agentName, {env.ticker}, env.clock);
}
void apiTraffic(const TaskEnv& env, const O& o, TaskRun& run) {
  selfmetrics::GetApiTraffic(*run.queue, o.hostId, env.agentName, run.sub->C(), *run.state);
}
// Nothing to watch on this platform.
void oomEvents(const TaskEnv&, const O&, TaskRun&) { afd::events::detectOomEvents(); }
void processStatus(const TaskEnv& env, const O& o, TaskRun& run) {
  ps::GetProcessStatus(*run.queue, o.hostId, o.siblingAgentNames, static_cast<int>(o.maxProcesses),
                       o.countFileDescriptorsMode, o.enableCtxtRanking, run.sub->C(), *run.state,
                       o.disableSystemMetrics, env.platform.Processes(), env.clock);
}
// No source on this platform: the collector takes its tick queue and ends.
void socketStatus(const TaskEnv& env, const O&, TaskRun&) { stats::GetSocketStatus(*env.ticker); }
void netStatus(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetNetStatus(env.platform.Sysctl(), env.platform.Interfaces(), *run.queue, o.hostId, true,
                      run.sub->C(), *run.state);
}
// No source on this platform, as socket status.
void cpusFreq(const TaskEnv& env, const O&, TaskRun&) { stats::GetCpusFreq(*env.ticker); }
void loadavg(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetLoadavg(env.platform.Sysctl(), *run.queue, o.hostId, run.sub->C(), *run.state);
}
void disksStatus(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetDisksStatus(env.platform.Sysctl(), *run.queue, o.hostId, run.sub->C(), *run.state);
}
void disksUsage(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetDisksUsage(env.platform.FileSystems(), env.clock, *run.queue, o.hostId,
                       stats::DiskUsageOptions{stats::SplitDiskUsageList(o.diskUsageTypes),
                                               stats::SplitDiskUsageList(o.diskUsageExclude)},
                       run.sub->C(), *run.state);
}
void memStatus(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetMemStatus(env.platform.Sysctl(), *run.queue, o.hostId, run.sub->C(), *run.state);
}
void cpusStatus(const TaskEnv& env, const O& o, TaskRun& run) {
  stats::GetCpusStatus(env.platform.Sysctl(), *run.queue, o.hostId, run.sub->C(), *run.state);
}

polytick::SubscriberPtr subscribe(const TaskRow& row, polytick::Ticker& ticker) {
  switch (row.ticks) {
    case T::kSubscribe: {
      polytick::SubscriberPtr sub = ticker.Subscribe(std::string(row.subscription));
      if (row.period > 1) {
        sub->SetPeriod(row.period, row.period - 1);
      }
      return sub;
    }
    case T::kDrySubscribe:
      return ticker.DrySubscribe(std::string(row.subscription));
    case T::kNone:
    case T::kOwn:
      break;
  }
  return nullptr;
}

SampleQueue* queueOf(const TaskRow& row, const TaskEnv& env) {
  switch (row.queue) {
    case Q::kAggregator:
      return &env.aggregatorQueue;
    case Q::kDetection:
      return &env.detectionQueue;
    case Q::kNone:
      break;
  }
  return nullptr;
}

// One run of a row's task: the state first, then the subscription; on the way out the
// subscription is let go of first, then the state exits.
void runRow(const TaskRow& row, const TaskEnv& env, const O& o, const TaskStarter& starter) {
  checkin::StatePtr state;
  std::optional<checkin::ExitGuard> exitGuard;
  if (!row.state.empty()) {
    state = starter.state(std::string(row.state));
    exitGuard.emplace(*state);
  }
  polytick::Subscription sub(subscribe(row, *env.ticker));
  TaskRun run{sub.Ptr().get(), state.get(), queueOf(row, env)};
  row.run(env, o, run);
}

}  // namespace

const std::vector<TaskRow>& TaskTable() {
  // task, state, subscription, ticks, queue, start, phase, condition, period, collector
  static const std::vector<TaskRow> table = {
      {"GetMissedMultiticks", "sys.GetMissedMultiticks", "GetMissedMultiticks", T::kDrySubscribe,
       Q::kAggregator, S::kRobust, P::kAlways, nullptr, 1, missedMultiticks},
      {"GetApiTraffic", "GetApiTraffic", "GetApiTraffic", T::kSubscribe, Q::kAggregator, S::kRobust,
       P::kAlways, nullptr, 1, apiTraffic},
      {"detectOomEvents", "", "", T::kNone, Q::kNone, S::kPlain, P::kAlways, &O::enableOomEvents, 1,
       oomEvents},
      {"GetProcessStatus", "ps.GetProcessStatus", "GetProcessStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kAlways, nullptr, 1, processStatus},
      {"GetSocketStatus", "stats.GetSocketStatus", "GetSocketStatus", T::kOwn, Q::kNone, S::kRobust,
       P::kSystemMetrics, nullptr, 1, socketStatus},
      {"GetNetStatus", "stats.GetNetStatus", "GetNetStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kSystemMetrics, nullptr, 1, netStatus},
      {"GetCpusFreq", "stats.GetCpusFreq", "GetCpusFreq", T::kOwn, Q::kNone, S::kRobust,
       P::kSystemMetrics, nullptr, 1, cpusFreq},
      {"GetLoadavg", "stats.GetLoadavg", "GetLoadavg", T::kSubscribe, Q::kAggregator, S::kRobust,
       P::kSystemMetrics, nullptr, 1, loadavg},
      {"GetDisksStatus", "stats.GetDisksStatus", "GetDisksStatus", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, nullptr, 1, disksStatus},
      {"GetDisksUsage", "stats.GetDisksUsage", "GetDisksUsage", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, nullptr, stats::kDiskUsagePeriod, disksUsage},
      {"GetMemStatus", "stats.GetMemStatus", "GetMemStatus", T::kSubscribe, Q::kDetection,
       S::kRobust, P::kSystemMetrics, nullptr, 1, memStatus},
      {"GetCpusStatus", "stats.GetCpusStatus", "GetCpusStatus", T::kSubscribe, Q::kAggregator,
       S::kRobust, P::kSystemMetrics, nullptr, 1, cpusStatus},
  };
  return table;
}

void StartTasks(TaskPhase phase, const TaskEnv& env, const O& o, const TaskStarter& starter) {
  for (const TaskRow& row : TaskTable()) {
    if (row.phase != phase || (row.when != nullptr && !(o.*row.when))) {
      continue;
    }
    // The rows are static and `o` is the process-wide option set; env and starter are
    // copied, so the caller's may go.
    auto fn = [&row, env, &o, starter] { runRow(row, env, o, starter); };
    if (row.start == S::kRobust) {
      starter.goRobust(std::string(row.task), fn);
    } else {
      starter.goPlain(std::string(row.task), fn);
    }
  }
}

}  // namespace hux::agent
