// Names from the metrics reference compiled into the bridge (docs/metrics.md itself).
#include "reference.h"

#include <gtest/gtest.h>

#include <regex>
#include <set>

namespace hux::bridge {
namespace {

struct NameCase {
  const char* name;
  char type;
  const char* family;
  const char* labelName;
  const char* labelValue;
  Kind kind;
  double divisor;
};

TEST(ReferenceTest, NamesBecomeFamiliesAndLabels) {
  const NameCase cases[] = {
      {"os.disk.ada0.bytes_read", 'd', "hux_os_disk_read_bytes", "device", "ada0", Kind::kCounter,
       1},
      {"os.net.em0.good_octets_recvd", 'd', "hux_os_net_good_octets_recvd", "device", "em0",
       Kind::kCounter, 1},
      // A file system's space: the device label too, in families of its own.
      {"os.disk.zroot_usr_home.percent_free", 'g', "hux_os_disk_percent_free", "device",
       "zroot_usr_home", Kind::kGauge, 1},
      {"os.disk.ada0p2.fs_bytes_available", 'g', "hux_os_disk_fs_available_bytes", "device",
       "ada0p2", Kind::kGauge, 1},
      {"os.ps.sshd.count", 'g', "hux_os_ps_count_processes", "program", "sshd", Kind::kGauge, 1},
      {"os.ps.sshd.user_us", 'g', "hux_os_ps_user_seconds_per_second", "program", "sshd",
       Kind::kGauge, 1e6},
      {"os.ps.sshd.bytes_resident_mem", 'g', "hux_os_ps_resident_mem_bytes", "program", "sshd",
       Kind::kGauge, 1},
      {"os.cpu.user_us", 'd', "hux_os_cpu_user_seconds", "", "", Kind::kCounter, 1e6},
      {"os.cpu.util_pml", 'g', "hux_os_cpu_util_ratio", "", "", Kind::kGauge, 1e3},
      {"os.mem.vm_bytes_total", 'g', "hux_os_mem_vm_total_bytes", "", "", Kind::kGauge, 1},
      // Sums over all devices do not share the per-device family.
      {"os.disk.bytes_read", 'd', "hux_os_disk_all_read_bytes", "", "", Kind::kCounter, 1},
      {"os.disk.busy_from_us", 'g', "hux_os_disk_all_busy_from_seconds", "", "", Kind::kGauge, 1e6},
      {"os.net.good_octets_recvd", 'd', "hux_os_net_all_good_octets_recvd", "", "", Kind::kCounter,
       1},
      {"os.totals.ps.count", 'g', "hux_os_totals_ps_count_processes", "", "", Kind::kGauge, 1},
      {"os.totals.ps.sys_us", 'g', "hux_os_totals_ps_sys_seconds_per_second", "", "", Kind::kGauge,
       1e6},
      // The literal row wins over the one with a placeholder, by type.
      {"agents.all.api.total.req_count", 'c', "hux_agents_all_api_total_req_count", "", "",
       Kind::kCounter, 1},
      {"agents.hux_os_metrics.api.total.bytes_sent", 'd',
       "hux_agents_hux_os_metrics_api_total_sent_bytes", "", "", Kind::kCounter, 1},
      {"agents.hux_os_metrics.metrics_sent.count", 'c',
       "hux_agents_hux_os_metrics_metrics_sent_count", "", "", Kind::kCounter, 1},
      // Names the reference does not list: kept whole, made legal.
      {"Foo-Bar.baz:1", 'g', "hux_Foo_Bar_baz_1", "", "", Kind::kGauge, 1},
      {"app.request.latency", 't', "hux_app_request_latency_seconds", "", "", Kind::kSummary, 1e9},
      {"9lives", 'c', "hux_9lives", "", "", Kind::kCounter, 1},
  };
  const Reference& ref = Reference::Builtin();
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Match m;
    ASSERT_EQ(ref.Resolve(c.name, static_cast<std::uint8_t>(c.type), m), MatchStatus::kOk);
    EXPECT_EQ(m.family.name, c.family);
    EXPECT_EQ(m.labelName, c.labelName);
    EXPECT_EQ(m.labelValue, c.labelValue);
    EXPECT_EQ(m.family.kind, c.kind);
    EXPECT_EQ(m.family.divisor, c.divisor);
  }
}

TEST(ReferenceTest, HelpComesFromTheMeaningAndTypesAreChecked) {
  const Reference& ref = Reference::Builtin();
  Match m;
  ASSERT_EQ(ref.Resolve("os.disk.ada0.bytes_written", 'd', m), MatchStatus::kOk);
  EXPECT_EQ(m.family.help, "bytes written since boot");
  EXPECT_TRUE(m.family.documented);
  ASSERT_EQ(ref.Resolve("os.disk.bytes_written", 'd', m), MatchStatus::kOk);
  EXPECT_EQ(m.family.help, "bytes written since boot, summed over all devices");
  ASSERT_EQ(ref.Resolve("os.cpu.user_us", 'd', m), MatchStatus::kOk);
  EXPECT_NE(m.family.help.find("(here in seconds)"), std::string::npos);
  // The reference lists these with another type.
  EXPECT_EQ(ref.Resolve("os.cpu.user_us", 'g', m), MatchStatus::kTypeMismatch);
  EXPECT_EQ(ref.Resolve("os.ps.sshd.count", 'c', m), MatchStatus::kTypeMismatch);
}

// Every row of the reference gives a legal, distinct family of one kind: no two rows meet
// in one family, which would mix their series under one TYPE.
TEST(ReferenceTest, EveryRowGivesALegalFamilyOfItsOwn) {
  const Reference& ref = Reference::Builtin();
  EXPECT_GT(ref.RowCount(), 60u);
  const std::regex legal("^[a-zA-Z_][a-zA-Z0-9_]*$");
  // Placeholders filled with a sample component, as the agent fills them.
  std::set<std::string> seen;
  const char* names[] = {
      "os.cpu.user_us",           "os.cpu.nice_us",          "os.cpu.sys_us",
      "os.cpu.intr_us",           "os.cpu.idle_us",          "os.cpu.total_us",
      "os.cpu.util_pml",          "os.cpu.loadavg",          "os.mem.vm_bytes_total",
      "os.mem.vm_bytes_free",     "os.mem.pages_swapped_in", "os.mem.percent_used",
      "os.disk.ada0.start_count", "os.disk.ada0.bytes_read", "os.disk.ada0.busy_time_us",
      "os.disk.start_count",      "os.disk.bytes_read",      "os.disk.busy_time_us",
      "os.ps.sshd.count",         "os.ps.sshd.user_us",      "os.totals.ps.count",
      "os.totals.ps.user_us",
  };
  for (const char* n : names) {
    Match m;
    std::uint8_t type = std::string(n).find("loadavg") != std::string::npos ||
                                std::string(n).find("pml") != std::string::npos ||
                                std::string(n).find("percent") != std::string::npos ||
                                std::string(n).find("vm_bytes") != std::string::npos ||
                                std::string(n).find(".ps.") != std::string::npos
                            ? 'g'
                            : 'd';
    ASSERT_EQ(ref.Resolve(n, type, m), MatchStatus::kOk) << n;
    EXPECT_TRUE(std::regex_match(m.family.name, legal)) << m.family.name;
    EXPECT_TRUE(m.family.documented) << n;
    EXPECT_TRUE(seen.insert(m.family.name).second) << "two names in " << m.family.name;
  }
}

TEST(ReferenceTest, ReadsRowsOfItsOwnMarkdown) {
  // A per-CPU row, which the agent does not send today, becomes a `cpu` label; text around
  // the table and rows of other tables are left alone.
  const Reference ref = Reference::FromMarkdown(
      "# x\n\nSome text | with a bar.\n\n| name | type | unit | platform | meaning |\n"
      "|---|---|---|---|---|\n"
      "| `os.cpu.<cpu>.user_us` | d | µs | FreeBSD | user time of one CPU; ticks |\n"
      "| not a row |\n");
  EXPECT_EQ(ref.RowCount(), 1u);
  Match m;
  ASSERT_EQ(ref.Resolve("os.cpu.3.user_us", 'd', m), MatchStatus::kOk);
  EXPECT_EQ(m.family.name, "hux_os_cpu_user_seconds");
  EXPECT_EQ(m.labelName, "cpu");
  EXPECT_EQ(m.labelValue, "3");
  EXPECT_EQ(m.family.help, "user time of one CPU; ticks (here in seconds)");
}

}  // namespace
}  // namespace hux::bridge
