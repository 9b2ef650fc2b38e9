#include "afd/events/disk_full_detector.h"

#include <chrono>
#include <cmath>
#include <utility>

#include "log/log.h"
#include "telemetry/uuid.h"
#include "text/format.h"

namespace hux::afd::events {
namespace {

std::int64_t unixSeconds(runtime::WallTime t) {
  return std::chrono::duration_cast<std::chrono::seconds>(t.time_since_epoch()).count();
}

}  // namespace

diskFullDetector::diskFullDetector(runtime::Clock& clock, runtime::Channel<api::Event>& eventQueue,
                                   const EventOptions& options, UuidSource uuid)
    : clock_(clock),
      eventQueue_(eventQueue),
      warningThreshold_(options.diskFullThresholdWarn),
      criticalThreshold_(options.diskFullThresholdCrit),
      delay_(options.duplicateEventDelay),
      host_(options.hostId),
      uuid_(std::move(uuid)) {
  if (!uuid_) {
    uuid_ = [] { return telemetry::uuid::Rand(); };
  }
}

bool diskFullDetector::admit(const std::string& device) const {
  if (warning_.starts.count(device) != 0 || critical_.starts.count(device) != 0) {
    return true;
  }
  return warning_.starts.size() + critical_.starts.size() < 2 * kMaxTrackedDevices;
}

void diskFullDetector::report(Band& band, bool critical, const std::string& device,
                              const std::string& metric, double value, runtime::WallTime now,
                              std::uint32_t ts, std::uint64_t host) {
  auto last = band.reports.find(device);
  if (last != band.reports.end()) {
    if (now - last->second < delay_) {
      return;
    }
    last->second = now;
    log::Printf(critical ? "%d re-issuing critical disk-full event for %s (started %d)"
                         : "%d re-issuing disk-full warn event for %s (started %d)",
                ts, device, unixSeconds(band.starts[device]));
  } else {
    if (!admit(device)) {
      return;
    }
    band.starts[device] = now;
    band.reports[device] = now;
    log::Printf(critical ? "%d new critical disk-full event for %s (started %d)"
                         : "%d new warn disk-full event for %s (started %d)",
                ts, device, unixSeconds(now));
  }

  api::Event e;
  e.Start = ts;
  e.UUID = uuid_();
  e.Host = host;
  e.Type = critical ? "Disk Device Full" : "Disk Device Almost Full";
  e.Metric = metric;
  e.Level = critical ? "crit" : "warn";
  e.Message = text::Sprintf("%.1f percent space remaining", value);
  const std::string uuid = e.UUID;
  eventQueue_.Send(std::move(e));
  log::Debugln(ts, critical ? "critical event" : "warning event", uuid,
               "sent to channel for device", device);
}

void diskFullDetector::expunge(Band& band, const char* kind, const std::string& device,
                               runtime::WallTime now, std::uint32_t ts) {
  auto last = band.reports.find(device);
  if (last == band.reports.end() || !(now - last->second > delay_)) {
    return;
  }
  log::Debugf(
      "%d old disk-full %s event for %s (started %d, last reported %d) expunged due to "
      "timeout of %ds",
      ts, std::string(kind), device, unixSeconds(band.starts[device]), unixSeconds(last->second),
      static_cast<std::int64_t>(delay_.count()));
  band.reports.erase(last);
  band.starts.erase(device);
}

void diskFullDetector::detect(const telemetry::Sample& sample) {
  runtime::WallTime now = runtime::WallTime(std::chrono::seconds(sample.Timestamp));
  std::uint32_t ts = sample.Timestamp;
  if (sample.Timestamp == 0) {
    now = clock_.Now();
    ts = static_cast<std::uint32_t>(unixSeconds(now));
  }
  for (const auto& match : sample.GetMatches("os.disk.%.percent_free")) {
    const std::string& device = match.Substring;
    const double v = match.Match.Value;
    if (v < criticalThreshold_) {
      report(critical_, true, device, match.Match.Name, v, now, ts, host_);
    } else if (v < warningThreshold_) {
      report(warning_, false, device, match.Match.Name, v, now, ts, host_);
    } else {
      expunge(critical_, "critical", device, now, ts);
      expunge(warning_, "warning", device, now, ts);
    }
  }
}

}  // namespace hux::afd::events
