#include "telemetry/scrub.h"

#include <gtest/gtest.h>

namespace hux::telemetry {
namespace {

TEST(ScrubTest, MetricNamesAndComponents) {
  struct Case {
    const char* in;
    const char* name;       // ScrubMetricName
    const char* component;  // ScrubMetricNameComponent
  };
  const Case cases[] = {
      {"Disk 1/Read", "disk_1_read", "disk_1_read"},
      {"__x--y", "x_y", "x_y"},
      {"a-", "a_", "a_"},
      {"What?", "what?", "what?"},
      {"", "", ""},
      {"hux-os-metrics", "hux_os_metrics", "hux_os_metrics"},
      {"eth0.100", "eth0.100", "eth0_100"},
      {".a..b", ".a..b", "a_b"},
      {"caf\xc3\xa9 bar", "caf_bar", "caf_bar"},  // every byte of a multi-byte character
      {"ABC:def", "abc_def", "abc_def"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.in);
    EXPECT_EQ(ScrubMetricName(c.in), c.name);
    EXPECT_EQ(ScrubMetricNameComponent(c.in), c.component);
  }
}

}  // namespace
}  // namespace hux::telemetry
