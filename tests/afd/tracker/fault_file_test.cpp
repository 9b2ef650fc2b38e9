#include "afd/tracker/fault_file.h"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <string>

#include "fakes.h"
#include "runtime/manual_clock.h"
#include "temp_dir.h"
#include "tracker_fixture.h"

namespace hux::afd::tracker {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

using fixture::at;
using fixture::stallRecord;
using fixture::TrackerFixture;

TEST(FaultFileTest, WritesOneJsonLineAndNoTemporary) {
  TrackerFixture f;
  f.t.recordFault(stallRecord(1000), at(1000 + 119));
  ASSERT_EQ(f.files(), std::vector<std::string>{"hux-os-metrics-0123abcd.fault"});
  EXPECT_EQ(hux::testing::ReadFile(f.dir.Path() / "hux-os-metrics-0123abcd.fault"),
            R"({"start":1000,"uuid":"0123abcd","host":7,"type":"Disk Device Stall",)"
            R"("category":"stall:disk","group":"","metric":"os.disk.ada0.tput","duration":1,)"
            R"("level":"warn","score":7.5,"digest":"0","message":"Disk Stall - Device ada0, )"
            R"(Duration 1.000000, Severity 7.500000","meta":""})"
            "\n");
  struct stat st {};
  ASSERT_EQ(::stat((f.dir.Path() / "hux-os-metrics-0123abcd.fault").c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0077 & ~0040, 0u);  // at most owner rw, group r
}

TEST(FaultFileTest, Mode0640UnderAnyUmask) {
  for (mode_t mask : {mode_t{0}, mode_t{077}, mode_t{0777}}) {
    SCOPED_TRACE(mask);
    TrackerFixture f;
    hux::testing::ScopedUmask umask(mask);
    f.t.recordFault(stallRecord(1000), at(1000 + 1));
    EXPECT_EQ(hux::testing::ModeOf(f.dir.Path() / "hux-os-metrics-0123abcd.fault"), 0640);
  }
}

TEST(FaultFileTest, AgeAgainstTheLatestTick) {
  struct Case {
    const char* name;
    std::int64_t latestTickAfterStart;  // <0: no tick yet
    bool written;
  };
  const Case cases[] = {
      {"before the first tick", -1, true},
      {"119 s old", 119, true},
      {"120 s old", 120, true},
      {"121 s old", 121, false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TrackerFixture f;
    const runtime::WallTime latest =
        c.latestTickAfterStart < 0 ? runtime::WallTime{} : at(50'000 + c.latestTickAfterStart);
    f.t.recordFault(stallRecord(50'000), latest);
    EXPECT_EQ(f.files().size(), c.written ? 1u : 0u);
  }
}

TEST(FaultFileTest, HostileNamesAndPlantedLinks) {
  TrackerFixture f;
  // An identifier that would leave the directory is refused.
  for (const char* uuid : {"../../etc/x", "a/b", "", "x y"}) {
    f.t.recordFault(stallRecord(1, uuid), at(1));
  }
  EXPECT_TRUE(f.files().empty());

  // A link planted under the temporary name is replaced, its target left alone.
  hux::testing::TempDir outside;
  const std::string target = outside.WriteFile("victim", "precious");
  fs::create_symlink(target, f.dir.Path() / "hux-os-metrics-cafe.fault.tmp");
  f.t.recordFault(stallRecord(1, "cafe"), at(1));
  EXPECT_EQ(hux::testing::ReadFile(target), "precious");
  EXPECT_EQ(f.files(), std::vector<std::string>{"hux-os-metrics-cafe.fault"});
  EXPECT_FALSE(fs::is_symlink(f.dir.Path() / "hux-os-metrics-cafe.fault"));

  // A longer leftover does not leave its tail behind.
  f.dir.WriteFile("hux-os-metrics-beef.fault.tmp", std::string(5000, 'x'));
  f.t.recordFault(stallRecord(1, "beef"), at(1));
  auto text = hux::testing::ReadFile(f.dir.Path() / "hux-os-metrics-beef.fault");
  EXPECT_TRUE(DecodeFaultFile(text).Ok());

  // NaN has no JSON form: nothing is written.
  api::Event bad = stallRecord(1, "dead");
  bad.Score = NAN;
  f.t.recordFault(bad, at(1));
  EXPECT_FALSE(fs::exists(f.dir.Path() / "hux-os-metrics-dead.fault"));
}

TEST(FaultFileTest, MissingDirectoryIsLogged) {
  runtime::ManualClock clock;
  Tracker t(clock, nullptr);
  t.NotifyDir = "/nonexistent/hux-afd-test";
  t.recordFault(stallRecord(1), at(1));  // no crash, nothing to see
}

TEST(FaultFileTest, DecodeAcceptsAnyKeysAndRejectsWrongTypes) {
  auto ok = DecodeFaultFile(
      R"({"START":5,"uuid":"u","host":18446744073709551615,"digest":"42","alert":3,)"
      R"("internal":true,"resolved":null,"extra":{"x":[1,2]},"score":1e-7})");
  ASSERT_TRUE(ok.Ok()) << ok.Err().Message();
  EXPECT_EQ(ok->Start, 5u);
  EXPECT_EQ(ok->Host, 18446744073709551615u);
  EXPECT_EQ(ok->Digest, 42u);
  EXPECT_EQ(ok->Alert, 3u);
  EXPECT_TRUE(ok->Internal);
  EXPECT_EQ(ok->Score, 1e-7);
  for (const char* bad :
       {"", "[]", "{", R"({"start":-1})", R"({"start":4294967296})", R"({"start":1.5})",
        R"({"uuid":5})", R"({"digest":5})", R"({"digest":"99999999999999999999"})",
        R"({"internal":"yes"})", R"({"a":1} {"b":2})"}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(DecodeFaultFile(bad).Ok());
  }
  std::string deep(100000, '[');
  EXPECT_FALSE(DecodeFaultFile(deep).Ok());
}

}  // namespace
}  // namespace hux::afd::tracker
