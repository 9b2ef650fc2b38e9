// One tick of each collector on fixture data, and all of them together on the live host
// backend. The CPU time per iteration is the agent's cost per second of collection.

#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "checkin/state.h"
#include "counting_malloc.h"
#include "stats/cpu_collector.h"
#include "stats/disk_collector.h"
#include "stats/disk_usage_collector.h"
#include "stats/load_collector.h"
#include "stats/mem_collector.h"
#include "stats/net_collector.h"
#include "sys/file_system_lister.h"
#include "sys/fixture/builders.h"
#include "sys/fixture/fixture_platform.h"
#include "sys/platform.h"

namespace hux::stats {
namespace {

class NullState final : public checkin::State {
 public:
  void CondOk(bool) override {}
  void Error(const std::string&) override {}
  void Exit() override {}
  std::string Get() override { return ""; }
  const std::string& Name() const override { return name_; }
  void Ok() override {}
  void Subscribe(std::function<void(const std::string&)>) override {}
  void Unfinished(const std::string&) override {}
  void Warn(const std::string&) override {}

 private:
  std::string name_ = "bench";
};

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};
const auto kQuiet = [](const std::string&, const runtime::Error&) {};

void drain(SampleChannel& out) {
  telemetry::Sample s;
  while (out.TryRecv(s) == runtime::RecvStatus::kReceived) {
    benchmark::DoNotOptimize(s);
  }
}

template <class Collector>
void tickLoop(benchmark::State& st, Collector& c) {
  SampleChannel out(4);
  NullState state;
  runtime::WallTime t = kT0;
  // The first ticks set up what later ticks reuse: the read buffers, and the storage of
  // the samples (the second and third sample each bring one more map into use).
  for (int i = 0; i < 3; ++i) {
    c.Tick(t, out, state);
    drain(out);
    t += std::chrono::seconds(1);
  }
  bench::AllocationsPerIteration allocs(st);
  for (auto _ : st) {
    c.Tick(t, out, state);
    drain(out);
    t += std::chrono::seconds(1);
  }
}

void fillFixture(sys::fixture::FixturePlatform& p) {
  using namespace sys::fixture;
  auto& f = p.FixtureSysctlSource();
  std::vector<sys::layouts::CpTime> cpus(16, sys::layouts::CpTime{1000, 10, 500, 20, 8470});
  f.Set("kern.cp_times", sys::layouts::EncodeCpTimes(cpus));
  f.Set("vm.loadavg", Loadavg(3072, 2048, 1024));
  f.SetInt("hw.pagesize", 4096);
  for (const char* n : {"v_page_count", "v_wire_count", "v_active_count", "v_inactive_count",
                        "v_cache_count", "v_free_count"}) {
    f.SetUint(std::string("vm.stats.vm.") + n, 100000);
  }
  f.SetU64("vm.stats.vm.v_swappgsin", 10);
  f.SetU64("vm.stats.vm.v_swappgsout", 20);
  f.Set("kern.devstat.all",
        DevstatAll({Disk("ada", 0).BytesRead(100), Disk("ada", 1), Disk("nvd", 0), Disk("cd", 0)}));
  p.FixtureInterfaceList().SetNames({"em0", "lo0"});
  f.SetU64("dev.em.0.mac_stats.good_octets_recvd", 123456);
  f.SetU64("dev.em.0.mac_stats.good_octets_txd", 654321);
}

void BM_CpuTickFixture(benchmark::State& st) {
  sys::fixture::FixturePlatform p;
  fillFixture(p);
  CpuCollector c(p.Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_CpuTickFixture);

void BM_LoadTickFixture(benchmark::State& st) {
  sys::fixture::FixturePlatform p;
  fillFixture(p);
  LoadCollector c(p.Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_LoadTickFixture);

void BM_MemTickFixture(benchmark::State& st) {
  sys::fixture::FixturePlatform p;
  fillFixture(p);
  MemCollector c(p.Sysctl(), 1);
  tickLoop(st, c);
}
BENCHMARK(BM_MemTickFixture);

void BM_DiskTickFixture(benchmark::State& st) {
  sys::fixture::FixturePlatform p;
  fillFixture(p);
  DiskCollector c(p.Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_DiskTickFixture);

void BM_NetTickFixture(benchmark::State& st) {
  sys::fixture::FixturePlatform p;
  fillFixture(p);
  NetCollector c(p.Sysctl(), p.Interfaces(), 1, true);
  tickLoop(st, c);
}
BENCHMARK(BM_NetTickFixture);

// The file system collector (one reading every kDiskUsagePeriod ticks in the agent; each
// iteration here is one reading): fixture mounts, then this host's mount table.
void BM_DiskUsageTickFixture(benchmark::State& st) {
  sys::fixture::FixtureFileSystems fs;
  std::vector<sys::Mount> mounts;
  for (int i = 0; i < 8; ++i) {
    sys::Mount m;
    m.Id = static_cast<std::uint64_t>(i + 1);
    m.Device = "/dev/ada0p" + std::to_string(i + 1);
    m.MountPoint = i == 0 ? "/" : "/usr/local/data" + std::to_string(i);
    m.Type = "ufs";
    mounts.push_back(m);
    sys::FileSystemUsage u;
    u.Id = m.Id;
    u.BlockSize = 4096;
    u.Blocks = 1000000;
    u.BlocksFree = 400000;
    u.BlocksAvailable = 350000;
    u.Files = 65536;
    u.FilesFree = 60000;
    fs.SetUsage(m.MountPoint, u);
  }
  fs.SetMounts(mounts);
  DiskUsageCollector c(fs, runtime::SystemClock(), 1, {}, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_DiskUsageTickFixture);

void BM_DiskUsageTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  DiskUsageCollector c(platform->FileSystems(), runtime::SystemClock(), 1, {}, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_DiskUsageTickLive)->Unit(benchmark::kMicrosecond);

// Every collector's tick on this host's live backend (on Linux: /proc and /sys read
// through the FreeBSD emulation).
void BM_AllCollectorsLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  sys::SysctlSource& src = platform->Sysctl();
  CpuCollector cpu(src, 1, kQuiet);
  LoadCollector load(src, 1, kQuiet);
  MemCollector mem(src, 1);
  DiskCollector disk(src, 1, kQuiet);
  NetCollector net(src, platform->Interfaces(), 1, true);
  SampleChannel out(8);
  NullState state;
  runtime::WallTime t = kT0;
  for (auto _ : st) {
    cpu.Tick(t, out, state);
    load.Tick(t, out, state);
    mem.Tick(t, out, state);
    disk.Tick(t, out, state);
    net.Tick(t, out, state);
    drain(out);
    t += std::chrono::seconds(1);
  }
}
BENCHMARK(BM_AllCollectorsLive)->Unit(benchmark::kMicrosecond);

// Each collector alone on the live backend, to see where the time goes.
void BM_CpuTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  CpuCollector c(platform->Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_CpuTickLive)->Unit(benchmark::kMicrosecond);

void BM_LoadTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  LoadCollector c(platform->Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_LoadTickLive)->Unit(benchmark::kMicrosecond);

void BM_MemTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  MemCollector c(platform->Sysctl(), 1);
  tickLoop(st, c);
}
BENCHMARK(BM_MemTickLive)->Unit(benchmark::kMicrosecond);

void BM_DiskTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  DiskCollector c(platform->Sysctl(), 1, kQuiet);
  tickLoop(st, c);
}
BENCHMARK(BM_DiskTickLive)->Unit(benchmark::kMicrosecond);

void BM_NetTickLive(benchmark::State& st) {
  auto platform = sys::MakeHostPlatform();
  NetCollector c(platform->Sysctl(), platform->Interfaces(), 1, true);
  tickLoop(st, c);
}
BENCHMARK(BM_NetTickLive)->Unit(benchmark::kMicrosecond);

}  // namespace
}  // namespace hux::stats

BENCHMARK_MAIN();
