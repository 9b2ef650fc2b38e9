#include "stats/mem_collector.h"

#include "sys/layouts/bytes.h"
#include "telemetry/scrub.h"

namespace hux::stats {

std::uint32_t ReadU32(sys::SysctlReader& r, const std::string& name) {
  auto v = r.ReadValue(name);
  if (!v) {
    return 0;
  }
  return sys::layouts::LoadHostPadded<std::uint32_t>(*v);
}

MemCollector::MemCollector(sys::SysctlSource& src, std::uint64_t hostId)
    : reader_(src, 64), hostId_(hostId) {
  pageSize_ = ReadU32(reader_, "hw.pagesize");
  const std::array<std::array<const char*, 2>, 8> table = {{
      {"vm.stats.vm.v_page_count", "vm_bytes_total"},
      {"vm.stats.vm.v_wire_count", "vm_bytes_wire"},
      {"vm.stats.vm.v_active_count", "vm_bytes_active"},
      {"vm.stats.vm.v_inactive_count", "vm_bytes_inactive"},
      {"vm.stats.vm.v_cache_count", "vm_bytes_cache"},
      {"vm.stats.vm.v_free_count", "vm_bytes_free"},
      {"vm.stats.vm.v_swappgsin", "pages_swapped_in"},
      {"vm.stats.vm.v_swappgsout", "pages_swapped_out"},
  }};
  for (std::size_t i = 0; i < table.size(); ++i) {
    vars_[i] = Var{table[i][0], telemetry::ScrubMetricName(std::string("os.mem.") + table[i][1]),
                   static_cast<std::uint8_t>(i < 6 ? 'g' : 'd')};
  }
}

telemetry::Sample MemCollector::generateMemSample(runtime::WallTime t) {
  telemetry::Sample s = recycler_.NewSample(hostId_, ts::FromTime(t));
  std::uint64_t bytes[8];
  for (std::size_t i = 0; i < vars_.size(); ++i) {
    bytes[i] = std::uint64_t{ReadU32(reader_, vars_[i].Variable)} * pageSize_;
    s.Add(vars_[i].Metric, static_cast<double>(bytes[i]), vars_[i].Type);
  }
  const double total = static_cast<double>(bytes[0]);
  const double used = static_cast<double>(bytes[2]) + static_cast<double>(bytes[1]);
  if (used > 0 && used <= total) {
    const double available = (total - used) / total * 100;
    s.Add("os.mem.percent_available", available, 'g');
    s.Add("os.mem.percent_used", 100 - available, 'g');
  }
  return s;
}

void MemCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  out.Send(generateMemSample(t));
  state.Ok();
}

void GetMemStatus(sys::SysctlSource& src, SampleChannel& out, std::uint64_t hostId,
                  polytick::TickChannel& ticks, checkin::State& state) {
  MemCollector c(src, hostId);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
