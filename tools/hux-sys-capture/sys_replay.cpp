#include "sys_replay.h"

#include <algorithm>

#include "checkin/state.h"
#include "ps/process_tracker.h"
#include "ps/sibling_agents.h"
#include "stats/cpu_collector.h"
#include "stats/disk_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"
#include "telemetry/ts.h"
#include "text/text.h"

namespace hux::sysreplay {
namespace {

// Remembers the last word a collector reported.
class LastState final : public checkin::State {
 public:
  void CondOk(bool ok) override { word_ = ok ? "OK" : "ERROR"; }
  void Error(const std::string&) override { word_ = "ERROR"; }
  void Exit() override { word_ = "EXIT"; }
  std::string Get() override { return word_; }
  const std::string& Name() const override { return name_; }
  void Ok() override { word_ = "OK"; }
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override { word_ = "UNFINISHED"; }
  void Warn(const std::string&) override { word_ = "WARN"; }

 private:
  std::string name_ = "replay";
  std::string word_;
};

}  // namespace

Replay ReplayCapture(sys::fixture::Capture& c, std::uint64_t hostId, std::uint32_t start) {
  sys::fixture::FixtureSysctl& sysctl = c.platform.FixtureSysctlSource();
  Replay r;
  r.variables = variables::GetVariables(sysctl);

  stats::CpuCollector cpu(sysctl, hostId);
  stats::LoadCollector load(sysctl, hostId);
  stats::MemCollector mem(sysctl, hostId);
  stats::DiskCollector disk(sysctl, hostId);
  stats::NetCollector net(sysctl, c.platform.Interfaces(), hostId, true);
  ps::TrackerOptions po;
  po.hostId = hostId;
  po.siblings = ps::SiblingAgentNames();
  ps::ProcessTracker procs(c.platform.Processes(), po);

  for (std::size_t i = 0; i < c.snapshots; ++i) {
    if (i > 0) {
      sysctl.NextSnapshot();
    }
    const std::uint32_t t = start + static_cast<std::uint32_t>(i);
    const runtime::WallTime wall = ts::Time(t);
    std::vector<Tick> ticks;
    auto run = [&](const std::string& name, auto&& collector) {
      stats::SampleChannel out(4);
      LastState state;
      collector.Tick(wall, out, state);
      Tick tick{name, state.Get(), std::nullopt};
      telemetry::Sample s;
      if (out.TryRecv(s) == runtime::RecvStatus::kReceived) {
        tick.sample = std::move(s);
      }
      ticks.push_back(std::move(tick));
    };
    run("GetCpusStatus", cpu);
    run("GetLoadavg", load);
    run("GetMemStatus", mem);
    run("GetDisksStatus", disk);
    run("GetNetStatus", net);
    auto ps = procs.Tick(t);
    ticks.push_back(Tick{"GetProcessStatus", ps.Ok() ? "OK" : "ERROR",
                         ps.Ok() ? std::optional<telemetry::Sample>(*ps) : std::nullopt});
    r.snapshots.push_back(std::move(ticks));
  }
  return r;
}

void Print(const Replay& r, std::ostream& out) {
  for (std::size_t i = 0; i < r.snapshots.size(); ++i) {
    out << "== snapshot " << i + 1 << "\n";
    for (const Tick& t : r.snapshots[i]) {
      out << "-- " << t.collector << " " << t.state << "\n";
      if (!t.sample) {
        continue;
      }
      std::vector<const telemetry::Specimen*> points;
      for (const auto& [name, s] : t.sample->Points) {
        points.push_back(&s);
      }
      std::sort(points.begin(), points.end(),
                [](const auto* a, const auto* b) { return a->Name < b->Name; });
      for (const auto* s : points) {
        out << s->Name << " " << text::FormatNumber(s->Value) << " " << static_cast<char>(s->Type)
            << "\n";
      }
    }
  }
  out << "== variables (" << r.variables.size() << ")\n";
  for (const auto& [name, value] : r.variables) {
    out << name << " = " << text::Quote(value) << "\n";
  }
}

}  // namespace hux::sysreplay
