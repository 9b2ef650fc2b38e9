#pragma once

// What the tasks of one import share. Held by shared pointer: a metric monitor still in a
// request when the import gives up waiting for it must not outlive what it uses.

#include <atomic>
#include <memory>
#include <mutex>
#include <string>

#include "agent/gcp/metric_list.h"
#include "agent/gcp/monitor.h"
#include "agent/gcp/point.h"
#include "cloud/gcp/credentials.h"
#include "cloud/gcp/metric_client.h"

namespace hux::gcp {

// Counts running tasks; Zero() is closed while none is left after the first Add.
class WaitGroup {
 public:
  void Add() {
    std::lock_guard<std::mutex> lock(mu_);
    ++n_;
  }
  void Done() {
    std::lock_guard<std::mutex> lock(mu_);
    if (--n_ == 0) {
      zero_.Close();
    }
  }
  // Call once every Add is done: with none, the group is empty at once.
  void Seal() {
    std::lock_guard<std::mutex> lock(mu_);
    if (n_ == 0) {
      zero_.Close();
    }
  }
  runtime::Latch& Zero() { return zero_; }

 private:
  std::mutex mu_;
  int n_ = 0;
  runtime::Latch zero_;
};

struct Import {
  Import(runtime::Clock& c, std::function<int()> offset,
         std::function<void(std::string_view, const std::string&)> step, Context context,
         std::unique_ptr<MetricClient> metricClient, ResourceDescriptor resource)
      : clock(c),
        minuteOffset(std::move(offset)),
        stepForTest(std::move(step)),
        ctx(std::move(context)),
        client(std::move(metricClient)),
        rd(std::move(resource)) {}

  runtime::Clock& clock;
  std::function<int()> minuteOffset;
  std::function<void(std::string_view, const std::string&)> stepForTest;
  Context ctx;
  std::unique_ptr<MetricClient> client;
  ResourceDescriptor rd;
  Registry registry;
  WaitGroup monitors;
};

struct MonitoredMetric {
  PlainMetricDescriptor d;
  std::string name;  // ours
  double factor = 1;
  ValueAdaptor adaptor = nullptr;
  MetricKind kind = MetricKind::kGauge;
};

// One metric's monitor: a query at its second of every minute until the metric is removed
// or the context is cancelled. Calls imp->monitors.Done() at its end.
void monitorMetric(std::shared_ptr<Import> imp, MonitoredMetric m);

// One query of the window [last, now]; returns false when the metric is to be removed.
// `last` moves to the end of the newest point taken.
bool queryMetric(Import& imp, const MonitoredMetric& m, const std::string& filter,
                 runtime::WallTime& last);

}  // namespace hux::gcp
