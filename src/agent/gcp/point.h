#pragma once

// The imported metrics' state: for every metric its last raw value, and the values waiting
// to be sent, per minute. Points of one minute are turned into one value per metric (a
// gauge as it is, a delta or a counter as a rate per second), multiplied into our units.

#include <map>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "cloud/gcp/metric_client.h"
#include "runtime/clock.h"
#include "runtime/result.h"

namespace hux::gcp {

enum class MetricKind : int { kCumulative = 1, kDelta = 2, kGauge = 4 };

// "CUMULATIVE", "DELTA", "GAUGE"; nothing for the others.
std::optional<MetricKind> MetricKindFromName(std::string_view name);

struct MetricState {
  double value = 0;               // the last raw value, 0 after a non-positive one
  runtime::WallTime startTime{};  // start of the last accepted point
  MetricKind kind = MetricKind::kGauge;
};

// A point's value as a number, by the descriptor's value type.
using ValueAdaptor = runtime::Result<double> (*)(const TypedValue&);
// "DOUBLE", "INT64", "BOOL" have one; nothing for the rest ("STRING" and "DISTRIBUTION"
// are left out on purpose, any other is not supported).
std::optional<ValueAdaptor> ValueAdaptorFor(std::string_view valueType);

// The value to send for a new point of value `v` starting at `newStart`, updating `state`:
// 0 for v <= 0; a gauge as it is; a delta per second of its minute; a counter's growth per
// second since its previous point (0 for the first point, no time passed or a decrease).
double Derive(MetricKind kind, MetricState& state, double v, runtime::WallTime newStart);

// Minute start -> metric name -> value.
using PendingMinute = std::unordered_map<std::string, double>;

// Shared by the metric monitors and the sender; one lock guards all of it.
class Registry {
 public:
  // A fresh state for `name`, replacing an earlier one; fails for an unknown kind name.
  runtime::Status RegisterMetric(const std::string& name, std::string_view kindName);
  void Remove(const std::string& name);
  bool Has(const std::string& name);
  std::optional<MetricState> StateForTest(const std::string& name);

  // Adds one point [start, end] of raw value `v` (times in whole seconds). A point with
  // start == end stands for its minute; any other must span exactly one minute from a
  // whole minute ("misaligned (startTime=... endTime=...)" otherwise). True when the point
  // was taken, false when its metric is unknown or the minute already known.
  runtime::Result<bool> AddPoint(const std::string& name, double factor, double v,
                                 runtime::WallTime start, runtime::WallTime end);

  // The values of minute `from`, which leave the registry with every older minute (those
  // are dropped unsent); later minutes stay.
  std::optional<PendingMinute> TakeMinute(runtime::WallTime from);
  size_t PendingMinutesForTest();

 private:
  std::mutex mu_;
  std::unordered_map<std::string, MetricState> states_;
  std::map<runtime::WallTime, PendingMinute> pending_;
};

}  // namespace hux::gcp
