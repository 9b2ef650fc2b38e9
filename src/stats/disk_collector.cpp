#include "stats/disk_collector.h"

#include <charconv>
#include <cstring>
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

namespace {

// Appends devstatDeviceComponent(r) to `out`, with no string of its own.
void appendDeviceComponent(std::string& out, const layouts::DevstatRecord& r) {
  // The name field up to its trailing zero bytes (an embedded zero is scrubbed like any
  // other odd byte), then the unit.
  std::size_t n = r.DeviceName.size();
  while (n > 0 && r.DeviceName[n - 1] == '\0') {
    --n;
  }
  // Name and unit are scrubbed as one text: a name ending in an odd byte and a negative
  // unit give one '_' between them, not two.
  char raw[layouts::kDevstatNameLen + 16];
  std::memcpy(raw, r.DeviceName.data(), n);
  const auto [end, ec] = std::to_chars(raw + n, raw + sizeof raw, r.UnitNumber);
  const std::size_t start = out.size();
  telemetry::AppendScrubbedComponent(out,
                                     std::string_view(raw, static_cast<std::size_t>(end - raw)));
  if (out.size() == start) {
    out.push_back('_');
  }
}

}  // namespace

std::string devstatDeviceComponent(const layouts::DevstatRecord& r) {
  std::string c;
  appendDeviceComponent(c, r);
  return c;
}

telemetry::Sample parseDisksStatusFreebsd(layouts::Bytes value, std::uint64_t hostId, ts::Ts t,
                                          telemetry::SampleRecycler* recycler) {
  telemetry::Sample s = recycler ? recycler->NewSample(hostId, t) : telemetry::NewSample(hostId, t);
  std::array<double, kDevstatMetrics> totals = devstatToMetricMap(layouts::DevstatRecord{});
  const layouts::DevstatTable table(value);
  // One name buffer per collector task, kept across ticks: names cost no allocation.
  thread_local std::string name;
  for (std::size_t i = 0; i < table.Count(); ++i) {
    const layouts::DevstatRecord r = table.At(i);
    const std::array<double, kDevstatMetrics> v = devstatToMetricMap(r);
    name.assign("os.disk.");
    appendDeviceComponent(name, r);
    name.push_back('.');
    const std::size_t prefix = name.size();
    for (std::size_t k = 0; k < kDevstatMetrics; ++k) {
      name.resize(prefix);
      name.append(kDiskMetrics[k].Suffix);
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
      sysctlLog_(sys::NewExpLogger("kern.devstat.all/sysctl:", log)),
      parseLog_(sys::NewExpLogger("kern.devstat.all/parse:", log)) {}

void DiskCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  static const std::string kVariable = "kern.devstat.all";  // no string made per tick
  auto value = reader_.Read(kVariable);
  if (!sysctlLog_.VerifyNoError(t, value)) {
    state.Error("");
    return;
  }
  telemetry::Sample s = parseDisksStatusFreebsd(*value, hostId_, ts::FromTime(t), &recycler_);
  parseLog_.VerifyNoError(t, runtime::Status());  // the parse cannot fail
  QueueOrFail(std::move(s), out, state);
}

void GetDisksStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                    polytick::TickChannel& ticks, checkin::State& state) {
  DiskCollector c(src, hostId);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
