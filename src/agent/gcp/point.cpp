#include "agent/gcp/point.h"

#include <chrono>

#include "log/log.h"

namespace hux::gcp {

namespace {

using namespace std::chrono_literals;

runtime::Result<double> asNumber(const TypedValue& v) {
  switch (v.kind) {
    case TypedValue::Kind::kDouble:
      return v.doubleValue;
    case TypedValue::Kind::kInt64:
      return static_cast<double>(v.int64Value);
    case TypedValue::Kind::kBool:
      return v.boolValue ? 1.0 : 0.0;
    default:
      return runtime::Error("the point's value is not a number");
  }
}

}  // namespace

std::optional<MetricKind> MetricKindFromName(std::string_view name) {
  if (name == "CUMULATIVE") {
    return MetricKind::kCumulative;
  }
  if (name == "DELTA") {
    return MetricKind::kDelta;
  }
  if (name == "GAUGE") {
    return MetricKind::kGauge;
  }
  return std::nullopt;
}

std::optional<ValueAdaptor> ValueAdaptorFor(std::string_view valueType) {
  // A point carries its value in the field of its own type; reading by that field keeps a
  // series whose type differs from its descriptor's (an INT64 value of a DOUBLE metric)
  // usable.
  if (valueType == "DOUBLE" || valueType == "INT64" || valueType == "BOOL") {
    return &asNumber;
  }
  return std::nullopt;
}

double Derive(MetricKind kind, MetricState& state, double v, runtime::WallTime newStart) {
  const double old = state.value;
  const runtime::WallTime oldStart = state.startTime;
  state.startTime = newStart;
  if (v <= 0) {
    state.value = 0;
    return 0;
  }
  state.value = v;
  switch (kind) {
    case MetricKind::kCumulative: {
      auto dt = std::chrono::duration_cast<std::chrono::seconds>(newStart - oldStart).count();
      if (old > 0 && dt > 0 && v >= old) {
        return (v - old) / static_cast<double>(dt);
      }
      return 0;
    }
    case MetricKind::kDelta:
      return v / 60;
    case MetricKind::kGauge:
      return v;
  }
  return 0;
}

runtime::Status Registry::RegisterMetric(const std::string& name, std::string_view kindName) {
  auto kind = MetricKindFromName(kindName);
  std::lock_guard<std::mutex> lock(mu_);
  if (!kind) {
    return runtime::Error("unknown metric kind " + std::string(kindName));
  }
  states_.insert_or_assign(name, MetricState{0, runtime::WallTime{}, *kind});
  return {};
}

void Registry::Remove(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  states_.erase(name);
}

bool Registry::Has(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  return states_.count(name) != 0;
}

std::optional<MetricState> Registry::StateForTest(const std::string& name) {
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(name);
  return it == states_.end() ? std::nullopt : std::optional<MetricState>(it->second);
}

runtime::Result<bool> Registry::AddPoint(const std::string& name, double factor, double v,
                                         runtime::WallTime start, runtime::WallTime end) {
  if (start == end) {
    start = std::chrono::floor<std::chrono::minutes>(end);
    end = start + 1min;
  } else if (start != std::chrono::floor<std::chrono::minutes>(start) || end - start != 1min) {
    return runtime::Error(text::Sprintf("misaligned (startTime=%v endTime=%v)", start, end));
  }
  log::Debugf("addPoint(%q) = %#v in [%s to %s]", name, v, start, end);
  std::lock_guard<std::mutex> lock(mu_);
  auto it = states_.find(name);
  if (it == states_.end()) {
    return false;
  }
  MetricState& st = it->second;
  if (!(st.startTime < start)) {
    return false;
  }
  log::Debugf("addPoint(%q) was %v from %s, now %v from %s", name, st.value, st.startTime, v,
              start);
  double d = Derive(st.kind, st, v, start);
  if (d > 0) {
    pending_[start][name] = d * factor;
  }
  return true;
}

std::optional<PendingMinute> Registry::TakeMinute(runtime::WallTime from) {
  std::lock_guard<std::mutex> lock(mu_);
  std::optional<PendingMinute> out;
  for (auto it = pending_.begin(); it != pending_.end() && it->first <= from;) {
    if (it->first == from) {
      out = std::move(it->second);
    }
    it = pending_.erase(it);
  }
  return out;
}

size_t Registry::PendingMinutesForTest() {
  std::lock_guard<std::mutex> lock(mu_);
  return pending_.size();
}

}  // namespace hux::gcp
