#include "stats/disk_collector.h"

#include <string>

#include "telemetry/scrub.h"

namespace hux::stats {

namespace layouts = sys::layouts;

const std::array<DiskMetric, kDevstatMetrics> kDiskMetrics = {{
    {"start_count", 'd'},
    {"end_count", 'd'},
    {"busy_from_us", 'g'},
    {"bytes_nodata", 'd'},
    {"bytes_read", 'd'},
    {"bytes_written", 'd'},
    {"bytes_freed", 'd'},
    {"operations_nodata", 'd'},
    {"operations_read", 'd'},
    {"operations_write", 'd'},
    {"operations_free", 'd'},
    {"duration_nodata_us", 'd'},
    {"duration_read_us", 'd'},
    {"duration_write_us", 'd'},
    {"duration_free_us", 'd'},
    {"busy_time_us", 'd'},
}};

std::array<double, kDevstatMetrics> devstatToMetricMap(const layouts::DevstatRecord& r) {
  std::array<double, kDevstatMetrics> v{};
  v[0] = r.StartCount;
  v[1] = r.EndCount;
  v[2] = layouts::BintimeToMicros(r.BusyFrom);
  for (std::size_t k = 0; k < layouts::kDevstatNTrans; ++k) {
    v[3 + k] = static_cast<double>(r.Bytes[k]);
    v[7 + k] = static_cast<double>(r.Operations[k]);
    v[11 + k] = layouts::BintimeToMicros(r.Duration[k]);
  }
  v[15] = layouts::BintimeToMicros(r.BusyTime);
  return v;
}

std::string devstatDeviceComponent(const layouts::DevstatRecord& r) {
  // The name field up to its trailing zero bytes (an embedded zero is scrubbed like any
  // other odd byte), then the unit.
  std::size_t n = r.DeviceName.size();
  while (n > 0 && r.DeviceName[n - 1] == '\0') {
    --n;
  }
  std::string c = telemetry::ScrubMetricNameComponent(std::string(r.DeviceName.data(), n) +
                                                      std::to_string(r.UnitNumber));
  return c.empty() ? "_" : c;
}

telemetry::Sample parseDisksStatusFreebsd(layouts::Bytes value, std::uint64_t hostId, ts::Ts t) {
  telemetry::Sample s = telemetry::NewSample(hostId, t);
  std::array<double, kDevstatMetrics> totals = devstatToMetricMap(layouts::DevstatRecord{});
  const layouts::DevstatTable table(value);
  s.Points.reserve((table.Count() + 1) * kDevstatMetrics);
  std::string name;
  for (std::size_t i = 0; i < table.Count(); ++i) {
    const layouts::DevstatRecord r = table.At(i);
    const std::array<double, kDevstatMetrics> v = devstatToMetricMap(r);
    const std::string prefix = "os.disk." + devstatDeviceComponent(r) + ".";
    for (std::size_t k = 0; k < kDevstatMetrics; ++k) {
      name.assign(prefix).append(kDiskMetrics[k].Suffix);
      s.Add(name, v[k], kDiskMetrics[k].Type);
      totals[k] += v[k];
    }
  }
  for (std::size_t k = 0; k < kDevstatMetrics; ++k) {
    name.assign("os.disk.").append(kDiskMetrics[k].Suffix);
    s.Add(name, totals[k], kDiskMetrics[k].Type);
  }
  return s;
}

DiskCollector::DiskCollector(sys::SysctlSource& src, std::uint64_t hostId,
                             sys::ExpLoggerState::LogFn log)
    : reader_(src, layouts::kDevstatGenerationSize + 16 * layouts::kDevstatSize),
      hostId_(hostId),
      sysctlLog_(log ? sys::ExpLoggerState("kern.devstat.all/sysctl:", log)
                     : sys::NewExpLogger("kern.devstat.all/sysctl:")),
      parseLog_(log ? sys::ExpLoggerState("kern.devstat.all/parse:", log)
                    : sys::NewExpLogger("kern.devstat.all/parse:")) {}

void DiskCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  auto value = reader_.Read("kern.devstat.all");
  if (!sysctlLog_.VerifyNoError(t, value)) {
    state.Error("");
    return;
  }
  telemetry::Sample s = parseDisksStatusFreebsd(*value, hostId_, ts::FromTime(t));
  parseLog_.VerifyNoError(t, runtime::Status());  // the parse cannot fail
  QueueOrFail(std::move(s), out, state);
}

void GetDisksStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                    polytick::TickChannel& ticks, checkin::State& state) {
  DiskCollector c(src, hostId);
  RunTicks(ticks, [&](runtime::WallTime t) { c.Tick(t, out, state); });
}

}  // namespace hux::stats
