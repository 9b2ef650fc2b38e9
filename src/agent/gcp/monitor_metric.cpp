#include <algorithm>
#include <chrono>

#include "agent/gcp/monitor_internal.h"
#include "log/log.h"

namespace hux::gcp {

namespace {

using namespace std::chrono_literals;

constexpr runtime::Duration kQueryTimeout = std::chrono::seconds(10);
constexpr size_t kMaxPoints = 1000;

std::int64_t unixSeconds(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

runtime::WallTime wholeSeconds(runtime::WallTime t) {
  return std::chrono::round<std::chrono::seconds>(t);
}

// A counter's points all start where the counter was last reset and end where it was read
// (Google documents this for CUMULATIVE metrics), so they never span one aligned minute.
// Such a point is taken as the minute in which it was read, an end on a whole minute
// counting for the minute before it, which is where an aligned one-minute point lands.
void placeCounterPoint(TimeInterval& iv) {
  runtime::WallTime start = *iv.startTime;
  runtime::WallTime end = *iv.endTime;
  if (end - start == 1min && start == std::chrono::floor<std::chrono::minutes>(start)) {
    return;
  }
  runtime::WallTime minute = std::chrono::floor<std::chrono::minutes>(end - 1ns);
  iv.startTime = minute;
  iv.endTime = minute + 1min;
}

}  // namespace

bool queryMetric(Import& imp, const MonitoredMetric& m, const std::string& filter,
                 runtime::WallTime& last) {
  const runtime::WallTime now = std::chrono::floor<std::chrono::seconds>(imp.clock.Now());
  log::Debugf("StackDriver querying %q for %d..%d", m.name, unixSeconds(last), unixSeconds(now));
  ListTimeSeriesRequest req{"projects/" + imp.rd.ProjectID, filter, last, now, ""};
  const runtime::MonoTime deadline = imp.clock.Monotonic() + kQueryTimeout;
  std::vector<Point> points;
  for (;;) {
    auto page = imp.client->ListTimeSeries(req, deadline, imp.ctx.get());
    if (!page.Ok()) {
      const RpcError& e = *page.error;
      if (e.code == Code::kCanceled || imp.ctx->IsClosed()) {
        return true;
      }
      if (e.code == Code::kInvalidArgument) {
        log::Printf(
            "StackDriver metric %q (%q) failed with InvalidArgument for resource %q, removing",
            m.d.Type, m.name, imp.rd.ResourceID);
        return false;
      }
      if (e.code == Code::kNotFound) {
        log::Printf("StackDriver metric %q (%q) not found for resource %q, removing", m.d.Type,
                    m.name, imp.rd.ResourceID);
        return false;
      }
      log::Warnf("StackDriver ListTimeSeries(%q, %d..%d) Next() code=%d (%q) err=%q", m.d.Type,
                 unixSeconds(last), unixSeconds(now), static_cast<int>(e.code), CodeName(e.code),
                 e.Text());
      break;
    }
    for (auto& ts : page.value.timeSeries) {
      if (ts.points.empty()) {
        log::Warnf(
            "StackDriver metric %q (%q) returned no new points (current:%d) and !iteratorDone, "
            "removing",
            m.d.Type, m.name, points.size());
        return false;
      }
      for (auto& p : ts.points) {
        points.push_back(std::move(p));
      }
      if (points.size() > kMaxPoints) {
        log::Warnf("StackDriver metric %q (%q) returned more than %d points for (%v..%v), removing",
                   m.d.Type, m.name, kMaxPoints, last, now);
        return false;
      }
    }
    if (page.value.nextPageToken.empty()) {
      break;
    }
    req.pageToken = page.value.nextPageToken;
  }

  auto endOf = [](const Point& p) {
    return p.interval && p.interval->endTime ? *p.interval->endTime : runtime::WallTime::min();
  };
  std::stable_sort(points.begin(), points.end(),
                   [&](const Point& a, const Point& b) { return endOf(a) < endOf(b); });
  for (auto& p : points) {
    if (!p.value || !p.interval || !p.interval->startTime || !p.interval->endTime) {
      continue;
    }
    TimeInterval iv = *p.interval;
    if (*iv.startTime > *iv.endTime) {
      continue;
    }
    if (m.kind == MetricKind::kCumulative) {
      placeCounterPoint(iv);
    }
    if (*iv.startTime < last) {
      continue;
    }
    auto v = m.adaptor(*p.value);
    runtime::Result<bool> taken =
        v ? imp.registry.AddPoint(m.name, m.factor, *v, wholeSeconds(*iv.startTime),
                                  wholeSeconds(*iv.endTime))
          : runtime::Result<bool>(v.Err());
    if (!taken) {
      log::Warnf("StackDriver metric %q cannot be processed: %s, removing", m.name,
                 taken.Err().Message());
      return false;
    }
    runtime::WallTime end = wholeSeconds(*iv.endTime);
    if (*taken && end > last) {
      last = end;
    }
  }
  return true;
}

void monitorMetric(std::shared_ptr<Import> imp, MonitoredMetric m) {
  // The window's start is taken before the ticker exists, so that it is set once the
  // monitor waits for its first tick.
  runtime::WallTime last = std::chrono::floor<std::chrono::seconds>(imp->clock.Now()) - 5min;
  const int offset = imp->minuteOffset();
  auto ticks = getTickerMinuteOffset(imp->clock, imp->ctx, "monitorGcMetric-" + m.name, offset);
  const std::string filter = TimeSeriesFilter(m.d.Type, imp->rd);
  log::Debugf("StackDriver monitoring %q on %q with offset=%v", m.name, imp->rd.ResourceID, offset);
  polytick::TickChannel& ch = ticks.C();
  if (imp->stepForTest) {
    imp->stepForTest("started", m.name);
  }
  while (ch.Recv()) {
    bool keep = imp->registry.Has(m.name) && queryMetric(*imp, m, filter, last);
    if (imp->stepForTest) {
      imp->stepForTest("queried", m.name);
    }
    if (!keep) {
      imp->registry.Remove(m.name);
      break;
    }
  }
  ticks.Unsubscribe();
  imp->monitors.Done();
}

}  // namespace hux::gcp
