#include "store.h"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include "runtime/manual_clock.h"

namespace hux::bridge {
namespace {

using telemetry::Observation;

Observation obs(std::uint64_t host, std::string name, double v, char type, ts::Ts t = 0) {
  Observation o;
  o.Host = host;
  o.Name = std::move(name);
  o.Value = v;
  o.Type = static_cast<std::uint8_t>(type);
  o.Timestamp = t;
  return o;
}

struct StoreFixture : ::testing::Test {
  runtime::ManualClock clock;
  Store store{Reference::Builtin(), StoreOptions{}, clock};

  void add(std::vector<Observation> o) { store.Add(o, clock.Now()); }
  std::string page(Format f = Format::kText004) {
    std::string out;
    store.Render(f, out);
    return out;
  }
  std::uint64_t refused(Refusal r) { return store.Stats().refused[static_cast<int>(r)].load(); }
};

TEST_F(StoreFixture, EachTypeKeepsItsState) {
  add({obs(7, "os.cpu.loadavg", 1.5, 'g'), obs(7, "os.disk.ada0.bytes_read", 1000, 'd'),
       obs(7, "agents.all.api.total.req_count", 2, 'c'), obs(7, "app.latency", 2e9, 't')});
  add({obs(7, "os.cpu.loadavg", 0.25, 'g'), obs(7, "os.disk.ada0.bytes_read", 1500, 'd'),
       obs(7, "agents.all.api.total.req_count", 3, 'c'), obs(7, "app.latency", 5e8, 't')});
  const std::string p = page();
  EXPECT_NE(p.find("hux_os_cpu_loadavg{host_id=\"7\"} 0.25\n"), std::string::npos) << p;
  EXPECT_NE(p.find("hux_os_disk_read_bytes_total{host_id=\"7\",device=\"ada0\"} 1500\n"),
            std::string::npos);
  EXPECT_NE(p.find("hux_agents_all_api_total_req_count_total{host_id=\"7\"} 5\n"),
            std::string::npos);
  EXPECT_NE(p.find("hux_app_latency_seconds_sum{host_id=\"7\"} 2.5\n"), std::string::npos);
  EXPECT_NE(p.find("hux_app_latency_seconds_count{host_id=\"7\"} 2\n"), std::string::npos);
  EXPECT_NE(p.find("# TYPE hux_os_disk_read_bytes_total counter\n"), std::string::npos);
  EXPECT_NE(p.find("# TYPE hux_app_latency_seconds summary\n"), std::string::npos);
  // A running total that goes backwards is shown as read: the store sees a counter reset.
  add({obs(7, "os.disk.ada0.bytes_read", 10, 'd')});
  EXPECT_NE(page().find("hux_os_disk_read_bytes_total{host_id=\"7\",device=\"ada0\"} 10\n"),
            std::string::npos);
  // µs are shown in seconds, exactly (a division, not a product with 1e-6).
  add({obs(7, "os.cpu.idle_us", 12994850000, 'd')});
  EXPECT_NE(page().find("hux_os_cpu_idle_seconds_total{host_id=\"7\"} 12994.85\n"),
            std::string::npos);
  EXPECT_EQ(store.SeriesCount(), 5u);
}

TEST_F(StoreFixture, HostsAndDevicesAreSeriesOfOneFamily) {
  add({obs(2, "os.disk.ada1.bytes_read", 1, 'd'), obs(1, "os.disk.ada0.bytes_read", 2, 'd'),
       obs(1, "os.disk.ada1.bytes_read", 3, 'd'), obs(1, "os.disk.bytes_read", 5, 'd')});
  EXPECT_EQ(page(),
            "# HELP hux_os_disk_all_read_bytes_total bytes read since boot, summed over all "
            "devices\n"
            "# TYPE hux_os_disk_all_read_bytes_total counter\n"
            "hux_os_disk_all_read_bytes_total{host_id=\"1\"} 5\n"
            "# HELP hux_os_disk_read_bytes_total bytes read since boot\n"
            "# TYPE hux_os_disk_read_bytes_total counter\n"
            "hux_os_disk_read_bytes_total{host_id=\"1\",device=\"ada0\"} 2\n"
            "hux_os_disk_read_bytes_total{host_id=\"1\",device=\"ada1\"} 3\n"
            "hux_os_disk_read_bytes_total{host_id=\"2\",device=\"ada1\"} 1\n");
}

TEST_F(StoreFixture, OpenMetricsNamesFamiliesWithoutTotalAndEnds) {
  add({obs(1, "os.disk.ada0.bytes_read", 2, 'd'), obs(1, "os.cpu.loadavg", 0.5, 'g')});
  EXPECT_EQ(page(Format::kOpenMetrics),
            "# TYPE hux_os_cpu_loadavg gauge\n"
            "# HELP hux_os_cpu_loadavg 1-minute load average (vm.loadavg)\n"
            "hux_os_cpu_loadavg{host_id=\"1\"} 0.5\n"
            "# TYPE hux_os_disk_read_bytes counter\n"
            "# HELP hux_os_disk_read_bytes bytes read since boot\n"
            "hux_os_disk_read_bytes_total{host_id=\"1\",device=\"ada0\"} 2\n"
            "# EOF\n");
  EXPECT_EQ(FormatForAccept("application/openmetrics-text;version=1.0.0,text/plain;q=0.5"),
            Format::kOpenMetrics);
  EXPECT_EQ(FormatForAccept("text/plain"), Format::kText004);
  EXPECT_EQ(FormatForAccept(""), Format::kText004);
}

TEST_F(StoreFixture, SpecialValuesAndEscapes) {
  const double inf = std::numeric_limits<double>::infinity();
  const double nan = std::numeric_limits<double>::quiet_NaN();
  add({obs(1, "a.nan", nan, 'g'), obs(1, "a.inf", inf, 'g'), obs(1, "a.ninf", -inf, 'g'),
       obs(1, "a.total", nan, 'd'), obs(1, "os.ps.a\"b\\c.count", 1, 'g')});
  const std::string text = page();
  EXPECT_NE(text.find("hux_a_nan{host_id=\"1\"} NaN\n"), std::string::npos) << text;
  EXPECT_NE(text.find("hux_a_inf{host_id=\"1\"} +Inf\n"), std::string::npos);
  EXPECT_NE(text.find("hux_a_ninf{host_id=\"1\"} -Inf\n"), std::string::npos);
  EXPECT_NE(text.find("hux_a_total_total{host_id=\"1\"} NaN\n"), std::string::npos);
  EXPECT_NE(text.find("program=\"a\\\"b\\\\c\"} 1\n"), std::string::npos);
  // OpenMetrics has no NaN totals: the point is left out, the gauges stay.
  const std::string om = page(Format::kOpenMetrics);
  EXPECT_EQ(om.find("hux_a_total_total"), std::string::npos) << om;
  EXPECT_NE(om.find("hux_a_nan{host_id=\"1\"} NaN\n"), std::string::npos);
  // Counts and durations that are not finite and non-negative would poison their sums.
  add({obs(1, "a.count", nan, 'c'), obs(1, "a.count", inf, 'c'), obs(1, "a.time", -1, 't'),
       obs(1, "a.count", -2, 'c')});
  EXPECT_EQ(refused(Refusal::kNonFinite), 2u);
  EXPECT_EQ(refused(Refusal::kNegativeCount), 2u);
  EXPECT_EQ(page().find("hux_a_count"), std::string::npos);
}

TEST_F(StoreFixture, RefusesLongNamesAndTypeConflicts) {
  add({obs(1, std::string(256, 'a'), 1, 'g'), obs(1, std::string(255, 'a'), 1, 'g')});
  EXPECT_EQ(refused(Refusal::kNameTooLong), 1u);
  EXPECT_EQ(store.SeriesCount(), 1u);
  // The reference says 'd'; and two unknown names that meet in one family disagree.
  add({obs(1, "os.cpu.user_us", 5, 'g'), obs(1, "x.y", 1, 'g'), obs(1, "x_y", 1, 't'),
       obs(1, "x_y", 1, 'g')});
  EXPECT_EQ(refused(Refusal::kTypeMismatch), 1u);
  // x.y and the gauge x_y are one series; the duration x_y is the summary x_y_seconds.
  EXPECT_EQ(store.SeriesCount(), 3u);
  add({obs(1, "x.y_seconds", 1, 'g')});
  EXPECT_EQ(refused(Refusal::kTypeMismatch), 2u);  // meets the summary x_y_seconds
}

TEST_F(StoreFixture, SeriesNotSeenForTheTimeToLiveGo) {
  add({obs(1, "a.b", 1, 'g'), obs(1, "os.ps.sshd.count", 2, 'g')});
  clock.Advance(std::chrono::minutes(4));
  add({obs(1, "a.b", 3, 'g')});
  clock.Advance(std::chrono::seconds(59));
  EXPECT_EQ(store.Expire(), 0u);
  clock.Advance(std::chrono::seconds(1));
  EXPECT_EQ(store.Expire(), 1u);  // os.ps.sshd.count, unseen for 5 minutes
  EXPECT_EQ(store.SeriesCount(), 1u);
  EXPECT_EQ(store.FamilyCount(), 1u);
  EXPECT_EQ(page().find("sshd"), std::string::npos);
  // It comes back as a new series.
  add({obs(1, "os.ps.sshd.count", 4, 'g')});
  EXPECT_NE(page().find("program=\"sshd\"} 4\n"), std::string::npos);
  EXPECT_EQ(store.Stats().seriesExpired.load(), 1u);
}

TEST(StoreCapTest, NewSeriesBeyondTheCapAreRefusedWhileOldOnesGoOn) {
  runtime::ManualClock clock;
  Store store(Reference::Builtin(), StoreOptions{2, std::chrono::minutes(1)}, clock);
  std::vector<Observation> first = {obs(1, "a", 1, 'g'), obs(2, "a", 1, 'g'), obs(3, "a", 1, 'g')};
  store.Add(first, clock.Now());
  EXPECT_EQ(store.SeriesCount(), 2u);
  EXPECT_EQ(store.Stats().refused[static_cast<int>(Refusal::kSeriesCap)].load(), 1u);
  std::vector<Observation> again = {obs(1, "a", 5, 'g'), obs(3, "a", 1, 'g')};
  store.Add(again, clock.Now());
  std::string p;
  store.Render(Format::kText004, p);
  EXPECT_NE(p.find("hux_a{host_id=\"1\"} 5\n"), std::string::npos);
  EXPECT_EQ(p.find("host_id=\"3\""), std::string::npos);
  EXPECT_EQ(store.Stats().refused[static_cast<int>(Refusal::kSeriesCap)].load(), 2u);
  // Once old series expire there is room again.
  clock.Advance(std::chrono::minutes(1));
  store.Expire();
  store.Add(again, clock.Now());
  EXPECT_EQ(store.SeriesCount(), 2u);
}

TEST_F(StoreFixture, PointsCarryTheObservationsTimeAndExposedValue) {
  std::vector<Point> points;
  std::vector<Observation> o = {obs(9, "agents.all.api.total.req_count", 2, 'c', 1700000000),
                                obs(9, "agents.all.api.total.req_count", 3, 'c', 1700000001),
                                obs(9, "app.t", 1e6, 't'), obs(9, "os.cpu.user_us", 2e6, 'd')};
  store.Add(o, clock.Now(), [&](Point&& p) { points.push_back(std::move(p)); });
  ASSERT_EQ(points.size(), 5u);
  EXPECT_EQ(PointName(points[0]), "hux_agents_all_api_total_req_count_total");
  EXPECT_EQ(points[0].timestampMs, 1700000000000);
  EXPECT_EQ(points[1].value, 5);
  EXPECT_EQ(points[1].timestampMs, 1700000001000);
  EXPECT_EQ(PointName(points[2]), "hux_app_t_seconds_sum");
  EXPECT_EQ(points[2].value, 0.001);
  EXPECT_EQ(PointName(points[3]), "hux_app_t_seconds_count");
  EXPECT_EQ(points[3].value, 1);
  // No time stamp on the wire (the plain encoding): the time of arrival.
  EXPECT_EQ(points[2].timestampMs,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch())
                .count());
  EXPECT_EQ(points[4].value, 2);
  EXPECT_EQ(points[4].host, 9u);
}

}  // namespace
}  // namespace hux::bridge
