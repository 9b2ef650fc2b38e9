#include "log/logfile.h"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <set>

#include "runtime/manual_clock.h"
#include "temp_dir.h"

namespace hux::log {
namespace {

using namespace std::chrono_literals;
namespace fs = std::filesystem;

// 2023-11-14 22:13:20 UTC.
const runtime::WallTime kStart{std::chrono::seconds(1'700'000'000)};
const std::string kStamp = "20231114.2213";

std::set<std::string> names(const testing::TempDir& dir) {
  std::set<std::string> out;
  for (const auto& e : fs::directory_iterator(dir.Path())) {
    out.insert(e.path().filename().string());
  }
  return out;
}

std::unique_ptr<Logfile> open(const std::string& path, LogfileOptions opts, runtime::Clock& clock) {
  auto f = Logfile::New(path, opts, clock);
  EXPECT_TRUE(f.Ok()) << (f.Ok() ? "" : f.Err().Message());
  return f.Ok() ? std::move(f).Value() : nullptr;
}

TEST(LogfileTest, RotatesBeforeAWriteWouldPassTheLimit) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 100}, clock);
  ASSERT_TRUE(f);
  std::string line(59, 'x');
  line += "\n";
  ASSERT_TRUE(f->Write(line).Ok());
  ASSERT_TRUE(f->Write(line).Ok());
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log." + kStamp}));
  EXPECT_EQ(testing::ReadFile(path), line);
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), line);
  EXPECT_EQ(fs::status(path).permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read);
}

TEST(LogfileTest, OversizedWriteRotatesEvenAnEmptyFileAndGoesWhole) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 10}, clock);
  std::string big(25, 'y');
  auto n = f->Write(big);
  ASSERT_TRUE(n.Ok());
  EXPECT_EQ(*n, 25u);
  EXPECT_EQ(testing::ReadFile(path), big);
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "");
}

TEST(LogfileTest, RotationsInOneMinuteCountUp) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  auto f = open(path, {.MaxSize = 6}, clock);
  for (int i = 0; i < 4; ++i) {
    ASSERT_TRUE(f->Write("12345" + std::to_string(i)).Ok());
  }
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log." + kStamp, "a.log." + kStamp + ".1",
                                               "a.log." + kStamp + ".2"}));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp + ".2"), "123452");
  clock.Advance(60s);
  ASSERT_TRUE(f->Write("later!").Ok());
  EXPECT_TRUE(fs::exists(path + ".20231114.2214"));
}

TEST(LogfileTest, KeepsMaxBackupsAndLeavesLookalikes) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  for (const char* n : {"a.log.20231114.0701", "a.log.20231114.0702", "a.log.20231114.0703",
                        "a.log.2024x506.0708", "a.log.20231114.0700.x", "b.log.20231114.0600"}) {
    dir.WriteFile(n, "old");
  }
  dir.WriteFile("a.log", "0123456789");
  auto f = open(path, {.MaxSize = 10, .MaxBackups = 2}, clock);
  EXPECT_EQ(f->ListBackups().size(), 3u);
  ASSERT_TRUE(f->Write("more").Ok());
  EXPECT_EQ(names(dir), (std::set<std::string>{"a.log", "a.log.20231114.0703", "a.log." + kStamp,
                                               "a.log.2024x506.0708", "a.log.20231114.0700.x",
                                               "b.log.20231114.0600"}));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "0123456789");
}

TEST(LogfileTest, ZeroLimitsNeverRotateOrDelete) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  dir.WriteFile("a.log.20231114.0701", "old");
  {
    auto f = open(path, {.MaxSize = 0, .MaxBackups = 0}, clock);
    for (int i = 0; i < 50; ++i) {
      ASSERT_TRUE(f->Write(std::string(100, 'z')).Ok());
    }
  }
  EXPECT_EQ(names(dir).size(), 2u);
  {
    auto f = open(path, {.MaxSize = 10, .MaxBackups = 0}, clock);
    for (int i = 0; i < 3; ++i) {
      ASSERT_TRUE(f->Write(std::string(11, 'z')).Ok());
    }
  }
  EXPECT_EQ(names(dir).size(), 5u);  // live, the old one and three new backups
}

TEST(LogfileTest, LearnsTheNewestBackupFromTheDirectory) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  dir.WriteFile("a.log." + kStamp, "earlier run");
  dir.WriteFile("a.log." + kStamp + ".3", "earlier run");
  auto f = open(path, {.MaxSize = 3}, clock);
  ASSERT_TRUE(f->Write("abcd").Ok());
  EXPECT_TRUE(fs::exists(path + "." + kStamp + ".4"));
  EXPECT_EQ(testing::ReadFile(path + "." + kStamp), "earlier run");
}

TEST(LogfileTest, ReopensAfterAnOutsideMoveAndStderrFollows) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  std::string path = dir.Str() + "/a.log";
  int savedErr = ::dup(2);
  ASSERT_GE(savedErr, 0);
  {
    auto f = open(path, {.CaptureStderr = true}, clock);
    ASSERT_TRUE(f->Write("one\n").Ok());
    ASSERT_EQ(::write(2, "err1\n", 5), 5);
    fs::rename(path, path + ".moved");
    ASSERT_TRUE(f->Write("two\n").Ok());
    ASSERT_EQ(::write(2, "err2\n", 5), 5);
    fs::remove(path);
    ASSERT_TRUE(f->Write("three\n").Ok());
    EXPECT_TRUE(f->Close().Ok());
    EXPECT_FALSE(f->Close().Ok());
  }
  ::dup2(savedErr, 2);
  ::close(savedErr);
  EXPECT_EQ(testing::ReadFile(path + ".moved"), "one\nerr1\n");
  EXPECT_EQ(testing::ReadFile(path), "three\n");
}

TEST(LogfileTest, OpenFailureIsReturned) {
  testing::TempDir dir;
  runtime::ManualClock clock(kStart);
  auto f = Logfile::New(dir.Str() + "/no/such/dir/a.log", {}, clock);
  ASSERT_FALSE(f.Ok());
  EXPECT_NE(f.Err().Message().find("open "), std::string::npos);
}

}  // namespace
}  // namespace hux::log
