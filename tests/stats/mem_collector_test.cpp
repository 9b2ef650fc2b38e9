#include "stats/mem_collector.h"

#include <gtest/gtest.h>

#include <cerrno>

#include "fake_state.h"
#include "sys/fixture/fixture_sysctl.h"

namespace hux::stats {
namespace {

const runtime::WallTime kT0{std::chrono::seconds(1'700'000'000)};

void setPages(sys::fixture::FixtureSysctl& f, std::uint32_t total, std::uint32_t wire,
              std::uint32_t active) {
  f.SetUint("vm.stats.vm.v_page_count", total);
  f.SetUint("vm.stats.vm.v_wire_count", wire);
  f.SetUint("vm.stats.vm.v_active_count", active);
  f.SetUint("vm.stats.vm.v_inactive_count", 7);
  f.SetUint("vm.stats.vm.v_cache_count", 0);
  f.SetUint("vm.stats.vm.v_free_count", 9);
  f.SetU64("vm.stats.vm.v_swappgsin", 3);
  f.SetU64("vm.stats.vm.v_swappgsout", (std::uint64_t{1} << 32) + 5);  // a 64-bit counter
}

TEST(MemCollectorTest, BytesAndTypes) {
  sys::fixture::FixtureSysctl f;
  f.SetInt("hw.pagesize", 4096);
  setPages(f, 4194304, 100, 300);
  MemCollector c(f, 2);
  const telemetry::Sample s = c.generateMemSample(kT0);
  EXPECT_EQ(s.Timestamp, 1'700'000'000u);
  struct Case {
    const char* name;
    double value;
    std::uint8_t type;
  };
  const Case cases[] = {
      {"os.mem.vm_bytes_total", 17179869184.0, 'g'},
      {"os.mem.vm_bytes_wire", 409600, 'g'},
      {"os.mem.vm_bytes_active", 1228800, 'g'},
      {"os.mem.vm_bytes_inactive", 7 * 4096, 'g'},
      {"os.mem.vm_bytes_cache", 0, 'g'},
      {"os.mem.vm_bytes_free", 9 * 4096, 'g'},
      {"os.mem.pages_swapped_in", 3 * 4096, 'd'},
      // Read as 32 bits, as the kernel answers a 4-byte request for a 64-bit counter.
      {"os.mem.pages_swapped_out", 5 * 4096, 'd'},
  };
  for (const Case& c2 : cases) {
    SCOPED_TRACE(c2.name);
    ASSERT_TRUE(s.Has(c2.name));
    EXPECT_DOUBLE_EQ(s.Get(c2.name).Value, c2.value);
    EXPECT_EQ(s.Get(c2.name).Type, c2.type);
  }
}

TEST(MemCollectorTest, PercentagesOnlyWhenInUseIsWithinTheTotal) {
  struct Case {
    const char* name;
    std::uint32_t total, wire, active;
    bool has;
    double available;
  };
  const Case cases[] = {
      {"60 available", 1000, 100, 300, true, 60},
      {"all in use", 1000, 500, 500, true, 0},
      {"nothing in use", 1000, 0, 0, false, 0},
      {"more than the total", 1000, 600, 500, false, 0},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    sys::fixture::FixtureSysctl f;
    f.SetInt("hw.pagesize", 8192);
    setPages(f, c.total, c.wire, c.active);
    MemCollector m(f, 1);
    const telemetry::Sample s = m.generateMemSample(kT0);
    EXPECT_EQ(s.Has("os.mem.percent_available"), c.has);
    EXPECT_EQ(s.Has("os.mem.percent_used"), c.has);
    if (c.has) {
      EXPECT_DOUBLE_EQ(s.Get("os.mem.percent_available").Value, c.available);
      EXPECT_DOUBLE_EQ(s.Get("os.mem.percent_used").Value, 100 - c.available);
      EXPECT_EQ(s.Get("os.mem.percent_used").Type, 'g');
    }
  }
}

TEST(MemCollectorTest, UnreadablePageSizeStillSendsZeros) {
  sys::fixture::FixtureSysctl f;
  setPages(f, 1000, 100, 300);
  f.SetError("vm.stats.vm.v_free_count", EPERM);
  MemCollector c(f, 1);
  SampleChannel out(2);
  testing::FakeState state;
  c.Tick(kT0, out, state);
  auto s = testing::Take(out);
  ASSERT_TRUE(s.has_value());
  EXPECT_EQ(s->GetNumMetrics(), 8);
  for (const auto& [name, sp] : s->Points) {
    EXPECT_EQ(sp.Value, 0) << name;
  }
  EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));
}

TEST(MemCollectorTest, ReadU32RestoresDroppedBytes) {
  sys::fixture::FixtureSysctl f;
  f.SetUint("a", 0x00000100);   // the by-name form is 3 bytes
  f.SetUint("b", 0);            // 3 zero bytes
  f.Set("c", {std::byte{1}, std::byte{2}, std::byte{3}, std::byte{4}, std::byte{5}});
  sys::SysctlReader r(f);
  EXPECT_EQ(ReadU32(r, "a"), 0x100u);
  EXPECT_EQ(ReadU32(r, "b"), 0u);
  EXPECT_EQ(ReadU32(r, "c"), 0x04030201u);
  EXPECT_EQ(ReadU32(r, "missing"), 0u);
}

}  // namespace
}  // namespace hux::stats
