#pragma once

// "os.disk." from "kern.devstat.all": every device's transfer counters, operation counts
// and busy and service times, per device and summed over all devices.

#include <array>
#include <cstdint>
#include <string_view>

#include "checkin/state.h"
#include "polytick/ticker.h"
#include "stats/collector.h"
#include "sys/explogger.h"
#include "sys/layouts/bytes.h"
#include "sys/layouts/devstat.h"
#include "sys/sysctl_access.h"
#include "sys/sysctl_source.h"

namespace hux::stats {

inline constexpr std::size_t kDevstatMetrics = 16;

// The metric suffixes in map order, and their types ('g' for busy_from_us, else 'd').
struct DiskMetric {
  std::string_view Suffix;
  std::uint8_t Type;
};
extern const std::array<DiskMetric, kDevstatMetrics> kDiskMetrics;

// One record's values in kDiskMetrics order.
std::array<double, kDevstatMetrics> devstatToMetricMap(const sys::layouts::DevstatRecord& r);
// The device component of a record's names: the driver name and the unit ("ada0"),
// scrubbed, "_" when that leaves nothing.
std::string devstatDeviceComponent(const sys::layouts::DevstatRecord& r);

// The sample of one "kern.devstat.all" value in its by-name form: per device and total
// points; the 16 totals are always there.
telemetry::Sample parseDisksStatusFreebsd(sys::layouts::Bytes value, std::uint64_t hostId, ts::Ts t,
                                          telemetry::SampleRecycler* recycler = nullptr);

class DiskCollector {
 public:
  explicit DiskCollector(sys::SysctlSource& src, std::uint64_t hostId,
                         sys::ExpLoggerState::LogFn log = nullptr);
  void Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state);

 private:
  sys::SysctlReader reader_;
  telemetry::SampleRecycler recycler_;
  std::uint64_t hostId_;
  sys::ExpLoggerState sysctlLog_;
  sys::ExpLoggerState parseLog_;
};

// The disk task: one sample per tick until the tick queue is closed.
void GetDisksStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                    polytick::TickChannel& ticks, checkin::State& state);

}  // namespace hux::stats
