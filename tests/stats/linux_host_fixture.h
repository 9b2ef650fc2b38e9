#pragma once

// The collectors on the Linux emulation of a /proc and /sys extract (tests/fixtures/proc):
// one tick of a collector, which must report OK.

#include <gtest/gtest.h>

#include <chrono>
#include <memory>
#include <string>
#include <vector>

#include "fake_state.h"
#include "stats/collector.h"
#include "sys/linuxemu/linux_sysctl_source.h"
#include "telemetry/sample.h"
#include "temp_dir.h"

namespace hux::stats::testing {

class LinuxHostTest : public ::testing::Test {
 protected:
  void SetUp() override {
    const auto base = hux::testing::SourceDir() / "tests/fixtures/proc";
    roots = sys::linuxemu::Roots{(base / "proc").string(), (base / "sys").string(), 4096};
    src = sys::linuxemu::NewSysctlSource(roots);
  }
  template <class C>
  telemetry::Sample tick(C& c) {
    SampleChannel out(1);
    FakeState state;
    c.Tick(runtime::WallTime{std::chrono::seconds(1'700'000'000)}, out, state);
    auto s = Take(out);
    EXPECT_TRUE(s.has_value());
    EXPECT_EQ(state.Words(), (std::vector<std::string>{"OK"}));
    return s.value_or(telemetry::Sample{});
  }
  sys::linuxemu::Roots roots;
  std::unique_ptr<sys::SysctlSource> src;
};

}  // namespace hux::stats::testing
