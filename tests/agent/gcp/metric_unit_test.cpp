// Cloud Monitoring's metric types and units as our names and factors.

#include "agent/gcp/metric_unit.h"

#include <gtest/gtest.h>

namespace hux::gcp {
namespace {

TEST(MetricUnitTest, TypesAndUnitsBecomeOurNamesAndFactors) {
  struct Case {
    const char* type;
    const char* unit;
    const char* name;  // "" for none
    double factor;
  };
  const Case cases[] = {
      {"cloudsql.googleapis.com/database/disk/bytes_used", "By",
       "gcp.apis.cloudsql.database.disk.bytes_used", 1},
      {"compute.googleapis.com/instance/network/received_packets_count", "By",
       "gcp.apis.compute.instance.network.received_packets_count.bytes", 1},
      {"compute.googleapis.com/instance/network/sent_bytes_count", "By{transmitted}",
       "gcp.apis.compute.instance.network.sent_bytes_count", 1},
      {"compute.googleapis.com/instance/cpu/usage_time", "s{CPU}",
       "gcp.apis.compute.instance.cpu.usage_time.time_us", 1000000},
      {"compute.googleapis.com/instance/cpu/utilization", "10^2.%",
       "gcp.apis.compute.instance.cpu.utilization.percent", 100},
      {"monitoring.googleapis.com/uptime_check/request_latency", "ms",
       "gcp.apis.monitoring.uptime_check.request_latency.time_us", 1000},
      {"compute.googleapis.com/instance/uptime_total", "d",
       "gcp.apis.compute.instance.uptime_total.time_us", 86400000000.0},
      {"compute.googleapis.com/instance/disk/read_ops_count", "1",
       "gcp.apis.compute.instance.disk.read_ops_count", 1},
      {"compute.googleapis.com/Instance/Disk Queue", "", "gcp.apis.compute.instance.disk_queue", 1},
      // Not converted: requests per second, a broken annotation, not one of Google's types,
      // and names that come out malformed.
      {"compute.googleapis.com/instance/disk/write_ops_rate", "{request}/s", "", 0},
      {"compute.googleapis.com/instance/disk/x", "By{transmitted", "", 0},
      {"custom.example.com/instance/x", "1", "", 1},
      {"compute.googleapis.com", "1", "", 1},
      {"compute.googleapis.com/a//b", "1", "", 1},
      {"compute.googleapis.com/a/", "1", "", 1},
      {"/instance/x", "1", "", 1},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.type + std::string(" ") + c.unit);
    auto name = ConvertGCMetricNameToTAMBER(c.type, c.unit);
    EXPECT_EQ(name.value_or(""), c.name);
    auto u = NormalizeUnit(c.unit);
    EXPECT_EQ(u ? UnitFactor(*u) : 0, c.factor);
  }
  EXPECT_EQ(NormalizeUnit("{request}/s").ValueOr("?"), "/s");
  EXPECT_EQ(NormalizeUnit("By{").Err().Message(), "invalid annotation");
}

}  // namespace
}  // namespace hux::gcp
