#include "stats/net_collector.h"

#include "sys/layouts/bytes.h"
#include "telemetry/scrub.h"

namespace hux::stats {

const std::array<std::string_view, kNetCounters> kNetCounterNames = {
    "alignment_errs",     "bcast_pkts_recvd",    "bcast_pkts_txd",     "coll_ext_errs",
    "collision_count",    "crc_errs",            "defer_count",        "excess_coll",
    "good_octets_recvd",  "good_octets_txd",     "good_pkts_recvd",    "good_pkts_txd",
    "late_coll",          "mcast_pkts_recvd",    "mcast_pkts_txd",     "missed_packets",
    "multiple_coll",      "recv_errs",           "recv_fragmented",    "recv_jabber",
    "recv_no_buff",       "recv_oversize",       "recv_undersize",     "rx_frames_64",
    "rx_frames_65_127",   "rx_frames_128_255",   "rx_frames_256_511",  "rx_frames_512_1023",
    "rx_frames_1024_1522", "sequence_errors",    "single_coll",        "symbol_errors",
    "total_pkts_recvd",   "total_pkts_txd",      "tso_ctx_fail",       "tso_txd",
    "tx_frames_64",       "tx_frames_65_127",    "tx_frames_128_255",  "tx_frames_256_511",
    "tx_frames_512_1023", "tx_frames_1024_1522", "xoff_recvd",         "xoff_txd",
    "xon_recvd",          "xon_txd",
};

std::string interfacePath(std::string_view name) {
  std::size_t i = 0;
  while (i < name.size() &&
         ((name[i] >= 'a' && name[i] <= 'z') || (name[i] >= 'A' && name[i] <= 'Z'))) {
    ++i;
  }
  std::string p(name.substr(0, i));
  p += '.';
  p.append(name.substr(i));
  return p;
}

std::vector<std::string> sysctlInterfaces(sys::InterfaceLister& lister) {
  std::vector<std::string> paths;
  auto list = lister.List();
  if (!list.Ok()) {
    return paths;
  }
  for (const sys::NetInterface& i : *list) {
    paths.push_back(interfacePath(i.Name));
  }
  return paths;
}

std::uint64_t getNetMetricValue(sys::SysctlReader& r, const std::string& variable) {
  auto v = r.ReadValue(variable);  // most drivers lack most counters: no error text
  if (!v) {
    return 0;
  }
  return sys::layouts::LoadHostPadded<std::uint64_t>(*v);
}

NetCollector::NetCollector(sys::SysctlSource& src, sys::InterfaceLister& lister,
                           std::uint64_t hostId, bool perInterface)
    : reader_(src, 64), hostId_(hostId), perInterface_(perInterface), paths_(sysctlInterfaces(lister)) {
  counters_.reserve(kNetCounters);
  for (std::string_view name : kNetCounterNames) {
    Counter c;
    const std::string scrubbed = telemetry::ScrubMetricNameComponent(name);
    for (const std::string& p : paths_) {
      c.Variables.push_back("dev." + p + ".mac_stats." + std::string(name));
      c.Metrics.push_back("os.net." + telemetry::ScrubMetricNameComponent(p) + "." + scrubbed);
    }
    c.Total = "os.net." + scrubbed;
    counters_.push_back(std::move(c));
  }
}

telemetry::Sample NetCollector::generateNetSample(runtime::WallTime t) {
  telemetry::Sample s = recycler_.NewSample(hostId_, ts::FromTime(t));
  for (const Counter& c : counters_) {
    std::uint64_t total = 0;
    for (std::size_t i = 0; i < c.Variables.size(); ++i) {
      const std::uint64_t v = getNetMetricValue(reader_, c.Variables[i]);
      total += v;
      if (perInterface_) {
        s.Add(c.Metrics[i], static_cast<double>(v), 'd');
      }
    }
    if (total != 0) {
      s.Add(c.Total, static_cast<double>(total), 'd');
    }
  }
  return s;
}

void NetCollector::Tick(runtime::WallTime t, SampleChannel& out, checkin::State& state) {
  QueueOrFail(generateNetSample(t), out, state);
}

void GetNetStatus(sys::SysctlSource& src, sys::InterfaceLister& lister, SampleChannel& out,
                  std::uint64_t hostId, bool perInterface, polytick::TickChannel& ticks,
                  checkin::State& state) {
  NetCollector c(src, lister, hostId, perInterface);
  RunCollector(c, ticks, out, state);
}

}  // namespace hux::stats
