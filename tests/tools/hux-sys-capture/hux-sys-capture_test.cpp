// hux-sys-capture's own code runs over a FreeBSD host made of the kernel's layouts (through
// a shim for sysctl(3) and getifaddrs(3)); its output is loaded back and replayed through
// every collector and the variables report, and must give exactly what the host itself gives.

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <memory>
#include <sstream>
#include <string>
#include <vector>

#include "capture_host.h"
#include "capture_shim.h"
#include "sys/fixture/capture.h"
#include "sys/fixture/process_builders.h"
#include "sys/layouts/sysctl_tree.h"
#include "sys_replay.h"
#include "temp_dir.h"

namespace hux::capturetest {
namespace {

using sys::fixture::Capture;
using sys::fixture::FixturePlatform;
using sys::fixture::Proc;
using sys::fixture::Snapshot;

std::vector<Snapshot> processes() {
  std::vector<Snapshot> s(2);
  for (int i = 0; i < 2; ++i) {
    s[i].Add(Proc(1, "init").Runtime(50'000).Size(12 << 20).Rss(300))
        .Add(Proc(612, "sshd").Runtime(900'000 + 250'000 * i).Stime(40'000 + 10'000 * i).Rss(2048))
        .Add(Proc(840, "hux-os-metrics")
                 .Runtime(2'000'000 + 30'000 * i)
                 .Inblock(10 + 4 * i)
                 .Rss(5000))
        .Add(Proc(841, "postgres")
                 .Runtime(7'000'000 + 800'000 * i)
                 .Oublock(300 + 50 * i)
                 .Size(900 << 20));
  }
  return s;
}

// The host: a FreeBSD 14 amd64 machine with two CPUs, ada0 and em0 (the fixture dump), its
// process table as kern.proc.proc answers it, and its interfaces.
void buildHost(FixturePlatform& p) {
  auto& sysctl = p.FixtureSysctlSource();
  ASSERT_TRUE(sysctl
                  .LoadDumpFile(std::string(HUX_SOURCE_DIR) +
                                "/tests/fixtures/sysctl/freebsd-amd64-2cpu.sysctl")
                  .Ok());
  std::vector<sys::fixture::Value> tables;
  for (const Snapshot& s : processes()) {
    tables.push_back(s.Bytes());
  }
  sysctl.SetSequence("kern.proc.proc", tables,
                     sys::layouts::kCtlTypeNode | sys::layouts::kCtlFlagRd, "S,proc");
  p.FixtureInterfaceList().Set({
      {"em0",
       1,
       sys::kIffUp | sys::kIffBroadcast | sys::kIffDrvRunning | sys::kIffMulticast,
       sys::kIftEther,
       {0x00, 0xa0, 0xc9, 0x12, 0x34, 0x56},
       1500},
      {"lo0",
       2,
       sys::kIffUp | sys::kIffLoopback | sys::kIffDrvRunning | sys::kIffMulticast,
       sys::kIftLoop,
       {},
       16384},
  });
}

std::string replayed(Capture& c) {
  std::ostringstream out;
  sysreplay::Print(sysreplay::ReplayCapture(c, 42, 1'700'000'000), out);
  return out.str();
}

TEST(SysCaptureTest, ACaptureReplaysAsTheHostItself) {
  hux::testing::TempDir dir;
  const std::string file = dir.Str() + "/host.capture";
  FixturePlatform host;
  buildHost(host);
  gHost = &host;
  gPauses = 0;
  std::vector<std::string> args = {"hux-sys-capture", "-n", "2", "-i", "0", "-o", file};
  std::vector<char*> argv;
  for (auto& a : args) {
    argv.push_back(a.data());
  }
  ASSERT_EQ(hux_capture_main(static_cast<int>(argv.size()), argv.data()), 0);
  gHost = nullptr;
  EXPECT_EQ(gPauses, 1);

  auto captured = sys::fixture::LoadCaptureFile(file);
  ASSERT_TRUE(captured.Ok()) << captured.Err().Message();
  EXPECT_EQ((*captured)->snapshots, 2u);

  // The same host read directly: its dump, its process table, its interfaces.
  Capture direct;
  buildHost(direct.platform);
  direct.processes = std::make_unique<sys::fixture::FixtureProcessTable>(4096);
  for (Snapshot& s : processes()) {
    direct.processes->Push(std::move(s));
  }
  direct.platform.SetProcessTable(*direct.processes);
  direct.snapshots = 2;

  const std::string want = replayed(direct);
  const std::string got = replayed(**captured);
  EXPECT_EQ(got, want);
  // And the replay is of something: every collector produced its points.
  for (const char* line :
       {"-- GetCpusStatus OK\n", "-- GetLoadavg OK\n", "-- GetMemStatus OK\n",
        "-- GetDisksStatus OK\n", "-- GetNetStatus OK\n", "-- GetProcessStatus OK\n",
        "os.cpu.util_pml ", "os.disk.ada0.bytes_read ", "os.net.em_0.good_octets_recvd ",
        "os.net.lo_0.crc_errs 0 d\n", "os.ps.postgres.user_us 800000 g\n",
        "os.ps.hux_os_metrics.count 1 g\n", "os.mem.pages_swapped_out ",
        "kern.ostype = \"FreeBSD\"\n", "hw.ncpu = \"2\"\n"}) {
    EXPECT_NE(got.find(line), std::string::npos) << line << "\n" << got;
  }
  // Skip-flagged variables are not in the kernel's walk, so not in the capture either.
  EXPECT_EQ(got.find("kern.hidden_thing"), std::string::npos);
}

// Every program of the suite answers --version, this one too (its options are getopt's).
TEST(SysCaptureTest, AnswersVersion) {
  std::string args[] = {"hux-sys-capture", "--version"};
  char* argv[] = {args[0].data(), args[1].data(), nullptr};
  ::testing::internal::CaptureStdout();
  const int rc = hux_capture_main(2, argv);
  std::fflush(stdout);
  const std::string out = ::testing::internal::GetCapturedStdout();
  EXPECT_EQ(rc, 0);
  EXPECT_EQ(out, "hux-sys-capture version " HUX_TEST_VERSION "\n");
}

TEST(SysCaptureTest, CaptureFormatLines) {
  const std::string text =
      "# a comment\n"
      "@interface em0 index=1 flags=0x8843 type=0x6 mtu=1500 addr=00a0c9123456\n"
      "@interface lo0 index=2 flags=0x8049 type=0x18 mtu=16384 addr=-\n"
      "hw.pagesize I kind=0xc0040002 00100000\n"
      "dev.cpu.0.temperature IK kind=0xc0040002 ac0b0000\n"
      "kern.bootfile - kind=0xc0040003 2f626f6f7400\n";
  auto c = sys::fixture::LoadCapture(text);
  ASSERT_TRUE(c.Ok()) << c.Err().Message();
  auto list = (*c)->platform.Interfaces().List();
  ASSERT_TRUE(list.Ok());
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[0].Name, "em0");
  EXPECT_EQ((*list)[0].Flags, 0x8843u);
  EXPECT_EQ((*list)[0].HardwareAddr, (std::vector<std::uint8_t>{0, 0xa0, 0xc9, 0x12, 0x34, 0x56}));
  EXPECT_EQ((*list)[1].LinkType, sys::kIftLoop);
  EXPECT_TRUE((*list)[1].HardwareAddr.empty());
  EXPECT_EQ((*c)->processes->PageSize(), 4096u);
  // The kind written by the capture wins over the format's: a temperature ("IK") is an int
  // the report renders, a variable without a format keeps its kind.
  auto vars = variables::GetVariables((*c)->platform.Sysctl());
  EXPECT_EQ(vars["dev.cpu.0.temperature"], "2988");
  EXPECT_EQ(vars["kern.bootfile"], "/boot");

  for (const char* bad : {"@interface em0 index=x\n", "x.y I kind=0xzz 00\n", "x.y I 0\n"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(sys::fixture::LoadCapture(bad).Ok());
  }
}

}  // namespace
}  // namespace hux::capturetest
